#include "host/direct/direct_connection.h"

#include <fmt/format.h>

#include <string>

#include "crypto/labels.h"
#include "host/session/accept_hello_v1.h"
#include "host/session/accept_hello_v2.h"
#include "host/session/tcp_read_half.h"
#include "host/session/tcp_write_half.h"
#include "log/log.h"
#include "protocol/handshake_payloads.h"
#include "runtime/timeout.h"
#include "transport/io_error.h"

namespace ov::host {

namespace {

using protocol::FrameType;

asio::awaitable<Result<void>> serve_connection(asio::ip::tcp::socket stream,
                                               std::shared_ptr<const HostConfig> config,
                                               std::shared_ptr<HostState> state,
                                               std::shared_ptr<DirectSessionCounter> counter) {
  std::error_code ec;
  const auto endpoint = stream.remote_endpoint(ec);
  if (ec) co_return std::unexpected(Error::from(transport::IoError(ec)));
  const SocketAddress peer_address = to_socket_address(endpoint);
  const std::string peer = peer_address.to_string();
  stream.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(Error::from(transport::IoError(ec)));

  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(stream));
  std::unique_ptr<ReadHalf> read_half = make_tcp_read_half(socket);
  std::unique_ptr<WriteHalf> write_half = make_tcp_write_half(std::move(socket));

  auto first = co_await rt::with_timeout(config->timing.handshake, read_half->read());
  if (!first) co_return std::unexpected(Error::from(first.error()));
  if (!*first) co_return std::unexpected(Error::from(first->error()));
  protocol::Frame frame = std::move(**first);

  if (frame.frame_type == FrameType::DirectHelloV2) {
    const std::uint32_t session_id = draw_direct_session_id(*counter);
    co_return co_await accept_hello_v2(peer_address, std::move(write_half), std::move(config),
                                       std::move(state), crypto::kDirectV2Label,
                                       std::move(read_half), std::move(frame.payload), session_id);
  }
  if (config->require_v2) {
    ov::log::get("ov_host")->warn("直连接入拒绝（{}）：require_v2 拒绝 v1 帧 {}", peer,
                                  protocol::frame_type_name(frame.frame_type));
    crypto::wipe(frame.payload);  // a DirectHello carries a credential key
    protocol::DirectHelloAck ack{.status = 1, .session_id = 0, .pubkey = std::nullopt};
    protocol::Frame refusal = protocol::make_frame(ack);
    auto written = co_await write_half->write(refusal);
    if (!written) co_return std::unexpected(Error::from(written.error()));
    co_return std::unexpected(Error(fmt::format("require_v2：旧版握手被拒绝（{}）", peer), Fault::Peer));
  }
  if (frame.frame_type == FrameType::DirectHello) {
    const std::uint32_t session_id = draw_direct_session_id(*counter);
    co_return co_await accept_hello_v1(peer_address, std::move(write_half), std::move(config),
                                       std::move(state), crypto::kDirectV1Label,
                                       std::move(read_half), std::move(frame.payload), session_id);
  }
  co_return std::unexpected(Error(fmt::format("直连接入首帧不是握手而是 {}（{}）",
                                              protocol::frame_type_name(frame.frame_type), peer),
                                  Fault::Peer));
}

}  // namespace

std::uint32_t draw_direct_session_id(DirectSessionCounter& counter) {
  return counter.fetch_add(1) | 0x80000000U;
}

asio::awaitable<Result<void>> handle_direct_connection(asio::ip::tcp::socket stream,
                                                       std::shared_ptr<const HostConfig> config,
                                                       std::shared_ptr<HostState> state,
                                                       std::shared_ptr<DirectSessionCounter> counter) {
  auto result = co_await serve_connection(std::move(stream), std::move(config), std::move(state),
                                           std::move(counter));
  if (!result) ov::log::get("ov_host")->warn("直连会话结束：{}", result.error().display());
  co_return result;
}

}  // namespace ov::host
