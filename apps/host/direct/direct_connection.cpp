#include "host/direct/direct_connection.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <string>

#include "crypto/labels.h"
#include "host/direct/tcp_address.h"
#include "host/session/accept_hello_v1.h"
#include "host/session/accept_hello_v2.h"
#include "host/session/session_limit.h"
#include "host/session/stranger_warnings.h"
#include "host/session/ticketed_read_half.h"
#include "link/link_error.h"
#include "link/link_io.h"
#include "link/tcp_halves.h"
#include "log/log.h"
#include "protocol/handshake_payloads.h"
#include "transport/keep_alive.h"

namespace ov::host {

namespace {

using protocol::FrameType;

/// A read half that notes in `proven` when the link's handshake succeeds: until then the
/// peer has proved nothing, and what it causes is a stranger's.
class ProvingReadHalf final : public link::ReadHalf {
 public:
  ProvingReadHalf(std::unique_ptr<link::ReadHalf> inner, bool* proven)
      : inner_(std::move(inner)), proven_(proven) {}

  asio::awaitable<std::expected<protocol::Frame, transport::TransportError>> read() override {
    return inner_->read();
  }
  void end_handshake() override {
    *proven_ = true;
    inner_->end_handshake();
  }

 private:
  std::unique_ptr<link::ReadHalf> inner_;
  bool* proven_;
};

/// Serves the connection; `proven` (which must outlive the awaitable) is set once the peer
/// has passed its handshake.
asio::awaitable<Result<void>> serve_connection(asio::ip::tcp::socket stream,
                                               std::shared_ptr<const HostConfig> config,
                                               std::shared_ptr<HostState> state,
                                               std::shared_ptr<DirectSessionCounter> counter,
                                               admission::LedgerPlace place, bool* proven) {
  std::error_code ec;
  const auto endpoint = stream.remote_endpoint(ec);
  if (ec) co_return std::unexpected(link::link_error(ec));
  const SocketAddress peer_address = to_socket_address(endpoint);
  const std::string peer = peer_address.to_string();
  stream.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(link::link_error(ec));
  // A failure leaves the link working, only without noticing a controller that vanished.
  (void)transport::apply_keep_alive(stream.native_handle(), config->timing.keep_alive);

  // This task's strand is the link's: its frame writer starts on it too.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  link::TcpHalves halves =
      link::make_tcp_halves(std::move(stream), strand, protocol::kMaxHandshakePayload);
  std::unique_ptr<link::ReadHalf> read_half = std::make_unique<ProvingReadHalf>(
      std::make_unique<TicketedReadHalf>(std::move(halves.read), std::move(place)), proven);
  std::unique_ptr<link::WriteHalf> write_half = std::move(halves.write);

  auto first = co_await link::recv_frame(read_half.get(), config->timing.handshake);
  if (!first) co_return std::unexpected(std::move(first.error()));
  protocol::Frame frame = std::move(*first);

  if (frame.frame_type == FrameType::DirectHelloV2) {
    const std::uint32_t session_id = draw_direct_session_id(*counter);
    co_return co_await accept_hello_v2(peer_address, std::move(write_half), std::move(config),
                                       std::move(state), crypto::kDirectV2Label,
                                       std::move(read_half), std::move(frame.payload), session_id);
  }
  if (config->require_v2) {
    state->stranger_warnings()->warn("直连接入拒绝（{}）：require_v2 拒绝 v1 帧 {}", peer,
                                     protocol::frame_type_name(frame.frame_type));
    crypto::wipe(frame.payload);  // a DirectHello carries a credential key
    protocol::DirectHelloAck ack{.status = 1, .session_id = 0, .pubkey = std::nullopt};
    protocol::Frame refusal = protocol::make_frame(ack);
    auto written = co_await link::send_frame(write_half.get(), std::move(refusal));
    if (!written) co_return written;
    co_return std::unexpected(
        link::peer_error(fmt::format("require_v2：旧版握手被拒绝（{}）", peer)));
  }
  if (frame.frame_type == FrameType::DirectHello) {
    const std::uint32_t session_id = draw_direct_session_id(*counter);
    co_return co_await accept_hello_v1(peer_address, std::move(write_half), std::move(config),
                                       std::move(state), crypto::kDirectV1Label,
                                       std::move(read_half), std::move(frame.payload), session_id);
  }
  co_return std::unexpected(link::peer_error(fmt::format(
      "直连接入首帧不是握手而是 {}（{}）", protocol::frame_type_name(frame.frame_type), peer)));
}

}  // namespace

std::uint32_t draw_direct_session_id(DirectSessionCounter& counter) {
  return counter.fetch_add(1) | 0x80000000U;
}

asio::awaitable<Result<void>> handle_direct_connection(
    asio::ip::tcp::socket stream, std::shared_ptr<const HostConfig> config,
    std::shared_ptr<HostState> state, std::shared_ptr<DirectSessionCounter> counter,
    admission::LedgerPlace place) {
  std::shared_ptr<StrangerWarnings> strangers = state->stranger_warnings();
  bool proven = false;
  auto result = co_await serve_connection(std::move(stream), std::move(config), std::move(state),
                                          std::move(counter), std::move(place), &proven);
  if (result) co_return result;
  // A refusal for the session bound was logged where it happened, at most once a second.
  if (is_session_limit_error(result.error())) co_return result;
  // Anyone who reaches the port can end a connection with an error at will.
  if (proven) {
    ov::log::get("ov_host")->warn("直连会话结束：{}", result.error().display());
  } else {
    strangers->warn("直连会话结束：{}", result.error().display());
  }
  co_return result;
}

}  // namespace ov::host
