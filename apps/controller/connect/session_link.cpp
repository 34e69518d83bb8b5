#include "controller/connect/session_link.h"

#include <variant>

#include "controller/connect/incoming_frame.h"
#include "controller/connect/link_errors.h"
#include "controller/connect/link_halves.h"
#include "controller/connect/message_kind_name.h"
#include "log/log.h"
#include "runtime/timeout.h"
#include "session/sealing.h"
#include "transport/frame_io.h"

namespace ov::controller {

SessionLink::SessionLink(std::unique_ptr<ReadHalf> read, std::unique_ptr<WriteHalf> write,
                         session::SessionKey key)
    : read_(std::move(read)), write_(std::move(write)), key_(std::move(key)) {}
SessionLink::SessionLink(SessionLink&&) noexcept = default;
SessionLink& SessionLink::operator=(SessionLink&&) noexcept = default;
SessionLink::~SessionLink() = default;
std::unique_ptr<ReadHalf> SessionLink::take_read_half() { return std::move(read_); }
std::unique_ptr<WriteHalf> SessionLink::take_write_half() { return std::move(write_); }

namespace detail {

Result<std::optional<session::SessionMessage>> filter_frame(const session::SessionKey& key,
                                                            TokenSlot& slot,
                                                            protocol::Frame frame) {
  const auto log = ov::log::get("ov_controller");
  if (frame.frame_type != protocol::FrameType::Bridge) {
    log->info("等待 Bridge 期间收到 {}，跳过", protocol::frame_type_name(frame.frame_type));
    return std::nullopt;
  }
  auto opened = session::open_message(key, frame.payload);
  if (!opened) return std::unexpected(link_error(opened.error()));
  if (!*opened) return std::nullopt;  // another session's frame
  if (auto* grant = std::get_if<session::SessionMessage::SessionGrant>(&(*opened)->value)) {
    log->info("收到免密会话凭证（session_token 已缓存）");
    slot = std::move(grant->token);
    return std::nullopt;
  }
  return std::move(*opened);
}

}  // namespace detail

Result<std::optional<session::SessionMessage>> filter_incoming_frame(SessionLink& link,
                                                                     protocol::Frame frame) {
  return detail::filter_frame(link.key(), link.token_slot(), std::move(frame));
}

asio::awaitable<Result<void>> send_message(SessionLink& link,
                                           const session::SessionMessage& message) {
  const protocol::Frame frame = session::seal_message(link.key(), message);
  auto written = co_await transport::write_frame(link.write_half().socket(), frame);
  if (!written) co_return std::unexpected(link_error(written.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<session::SessionMessage>>> recv_message(
    SessionLink& link, std::chrono::steady_clock::duration limit) {
  auto& reader = link.read_half().reader();
  for (;;) {
    auto got = co_await rt::with_timeout(limit, reader.read());
    if (!got) co_return std::nullopt;  // the reader keeps what it had of the frame
    if (!*got) co_return std::unexpected(link_error(got->error()));
    auto filtered = filter_incoming_frame(link, std::move(**got));
    if (!filtered) co_return std::unexpected(std::move(filtered.error()));
    if (*filtered) co_return std::move(*filtered);
  }
}

asio::awaitable<Result<std::string>> wait_echo(SessionLink& link, std::string text,
                                               std::chrono::steady_clock::duration limit) {
  const auto log = ov::log::get("ov_controller");
  const session::SessionMessage request(session::SessionMessage::Text{std::move(text)});
  if (auto sent = co_await send_message(link, request); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  for (;;) {
    auto got = co_await recv_message(link, limit);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return std::unexpected(Error("等待 echo 超时", Fault::Peer));
    if (auto* reply = std::get_if<session::SessionMessage::Text>(&(**got).value)) {
      co_return std::move(reply->text);
    }
    log->info("等待 echo 期间收到 {}，跳过", message_kind_name(**got));
  }
}

}  // namespace ov::controller
