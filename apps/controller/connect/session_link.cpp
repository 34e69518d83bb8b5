/*
 * Wraps the two halves of one connection with its session key and forwards sends and receives to
 * the link layer's sealed-frame routines. wait_echo combines one send with receives until a Text
 * message comes back.
 */
#include "controller/connect/session_link.h"

#include <variant>

#include "link/link_io.h"
#include "link/message_kind_name.h"
#include "log/log.h"

namespace ov::controller {

SessionLink::SessionLink(std::unique_ptr<link::ReadHalf> read,
                         std::unique_ptr<link::WriteHalf> write, session::SessionKey key)
    : read_(std::move(read)), write_(std::move(write)), key_(std::move(key)) {}
SessionLink::SessionLink(SessionLink&&) noexcept = default;
SessionLink& SessionLink::operator=(SessionLink&&) noexcept = default;
SessionLink::~SessionLink() = default;
// Each take leaves its pointer empty, so read_half() or write_half() must not be called on the
// link afterwards.
std::unique_ptr<link::ReadHalf> SessionLink::take_read_half() { return std::move(read_); }
std::unique_ptr<link::WriteHalf> SessionLink::take_write_half() { return std::move(write_); }

asio::awaitable<Result<void>> send_message(SessionLink* link, session::SessionMessage message) {
  co_return co_await link::send_sealed(&link->write_half(), link->key(), std::move(message));
}

asio::awaitable<Result<std::optional<session::SessionMessage>>> recv_message(
    SessionLink* link, std::chrono::steady_clock::duration limit) {
  co_return co_await link::recv_sealed(&link->read_half(), link->key(), &link->token_slot(), limit);
}

asio::awaitable<Result<std::string>> wait_echo(SessionLink* link, std::string text,
                                               std::chrono::steady_clock::duration limit) {
  const auto log = ov::log::get("ov_controller");
  session::SessionMessage request(session::SessionMessage::Text{std::move(text)});
  if (auto sent = co_await send_message(link, std::move(request)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  for (;;) {
    // Each receive gets the full limit again, so a steady flow of non-Text messages keeps the wait
    // going past `limit`.
    auto got = co_await recv_message(link, limit);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // nullopt means the limit passed with no frame, and this is reported as the peer's fault.
    if (!*got) co_return std::unexpected(Error("等待 echo 超时", Fault::Peer));
    if (auto* reply = std::get_if<session::SessionMessage::Text>(&(**got).value)) {
      co_return std::move(reply->text);
    }
    log->info("等待 echo 期间收到 {}，跳过", link::message_kind_name(**got));
  }
}

}  // namespace ov::controller
