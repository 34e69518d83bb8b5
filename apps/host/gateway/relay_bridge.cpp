/*
 * Runs the host side of one relay bridge. It connects to the gateway, attaches with the session id
 * and the host's token, and awaits BridgeAttachAck. The first frame after that chooses a v2 or v1
 * handshake, or the legacy session keyed through ConnectRelay. The setup place travels inside
 * TicketedReadHalf and is held until the handshake or the legacy start ends it. Every failure is
 * handed back as an error value when the coroutine returns.
 */
#include "host/gateway/relay_bridge.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "crypto/labels.h"
#include "host/direct/tcp_address.h"
#include "host/session/accept_hello_v1.h"
#include "host/session/accept_hello_v2.h"
#include "host/session/link_session.h"
#include "host/session/session_limit.h"
#include "host/session/ticketed_read_half.h"
#include "link/link_error.h"
#include "link/link_io.h"
#include "link/tcp_halves.h"
#include "log/log.h"
#include "protocol/ack_status.h"
#include "protocol/gateway_payloads.h"
#include "protocol/handshake_payloads.h"
#include "transport/keep_alive.h"

namespace ov::host {

namespace {

using asio::ip::tcp;

/// The legacy bridge session: the key was agreed through ConnectRelay/ConnectAck, so the
/// session starts without a handshake. The first Bridge frame only selected this mode.
asio::awaitable<Result<void>> legacy_bridge_session(std::shared_ptr<HostState> state,
                                                    HostConfig config, session::SessionKey key,
                                                    std::unique_ptr<link::WriteHalf> write_half,
                                                    std::unique_ptr<link::ReadHalf> read_half,
                                                    SocketAddress gateway) {
  // Read before the key is moved into LinkSession::open below.
  const std::uint32_t session_id = key.session_id;
  // No refusal frame exists for this mode: past the session bound the bridge just closes.
  std::optional<SessionPlace> place = take_session_place(*state, gateway.to_string());
  // The refusal returns an error without writing anything to the gateway.
  if (!place) {
    co_return std::unexpected(
        session_limit_error(fmt::format("P2 桥接拒绝（{}）", gateway.to_string())));
  }
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // The session place moves into the link session. read_half stays owned here, and serve reads
  // through its raw pointer, so it lives until serve has finished.
  LinkSession link =
      LinkSession::open(strand, std::move(state), std::move(write_half), key, std::move(*place));
  log::get("ov_host")->info("会话 {} 桥接连接就绪（legacy 纯 ECDH，服务器零解析搬运）", session_id);
  // Built before serve so the session id and gateway address go with the text for the session's
  // end.
  std::string end_line = fmt::format("会话 {} 桥接连接结束（{}）", session_id, gateway.to_string());
  co_return co_await link.serve(gateway, read_half.get(), config.timing, std::move(end_line),
                                kLegacyBridgeLoopTexts);
}

}  // namespace

asio::awaitable<Result<void>> relay_bridge_task(HostConfig config,
                                                std::optional<session::SessionKey> legacy_key,
                                                std::shared_ptr<HostState> state,
                                                std::uint32_t session_id,
                                                admission::BoundedCount::Held setup) {
  const auto log = log::get("ov_host");
  const auto executor = co_await asio::this_coro::executor;
  // Copied so the deadlines do not depend on config, which is moved into the handshake or session
  // below.
  const HostTiming timing = config.timing;

  tcp::socket socket(executor);
  // A connect failure is logged here with the session id as well as returned.
  if (auto [ec] = co_await socket.async_connect(to_tcp_endpoint(config.gateway), kNoThrow); ec) {
    log->warn("会话 {} 桥接连接建立失败：{}", session_id, ec.message());
    co_return std::unexpected(link::link_error(ec));
  }
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(link::link_error(ec));
  // A failure leaves the link working, only without noticing a gateway that vanished.
  (void)transport::apply_keep_alive(socket.native_handle(), timing.keep_alive);
  // The gateway address comes from the connected socket, not from configuration, and names the
  // peer in logs and session-limit checks.
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) co_return std::unexpected(link::link_error(ec));
  const SocketAddress gateway = to_socket_address(remote);
  const std::string at = gateway.to_string();
  // This task's strand is the link's; one reader for the whole link, so bytes that follow
  // the acknowledgement are kept.
  link::TcpHalves halves = link::make_tcp_halves(std::move(socket), executor);
  // The handshake's success (or the legacy session's start) ends the setup.
  std::unique_ptr<link::ReadHalf> read_half =
      std::make_unique<TicketedReadHalf>(std::move(halves.read), std::move(setup));
  std::unique_ptr<link::WriteHalf> write_half = std::move(halves.write);

  {
    protocol::BridgeAttach attach{session_id, protocol::kBridgeRoleHost, {}};
    // The token field gets the configured key's bytes; both that copy and the encoded frame are
    // wiped after use.
    std::copy(config.key.bytes().begin(), config.key.bytes().end(), attach.token.begin());
    protocol::Frame frame = protocol::make_frame(attach);
    crypto::wipe(attach.token);
    auto written = co_await write_half->write(frame);
    // Wiped whether or not the write succeeded, before its result is checked.
    crypto::wipe(frame.payload);
    if (!written) co_return std::unexpected(link::link_error(written.error()));
  }

  // Each of the two reads has its own timing.handshake deadline, so with 5s the first handshake
  // frame may arrive up to 10s after attaching.
  auto ack_frame = co_await link::recv_frame(read_half.get(), timing.handshake);
  if (!ack_frame) co_return std::unexpected(std::move(ack_frame.error()));
  // Any frame other than BridgeAttachAck ends the bridge as a peer error.
  if (ack_frame->frame_type != protocol::FrameType::BridgeAttachAck) {
    co_return std::unexpected(link::peer_error(fmt::format(
        "期望 BridgeAttachAck，收到 {}", protocol::frame_type_name(ack_frame->frame_type))));
  }
  auto ack = protocol::BridgeAttachAck::decode(ack_frame->payload);
  if (!ack) co_return std::unexpected(link::link_error(ack.error()));
  // A nonzero status is reported by the name ack_status_name gives it.
  if (ack->status != 0) {
    co_return std::unexpected(
        link::peer_error(fmt::format("桥接附着被拒：{}", protocol::ack_status_name(ack->status))));
  }

  // This first frame after the ack selects the mode; its payload is handed whole to the chosen
  // handshake.
  auto first = co_await link::recv_frame(read_half.get(), timing.handshake);
  if (!first) co_return std::unexpected(std::move(first.error()));
  protocol::Frame frame = std::move(*first);

  switch (frame.frame_type) {
    case protocol::FrameType::DirectHelloV2: {
      // config moves into a shared const copy for the handshake; nothing later on this path uses
      // config.
      auto shared = std::make_shared<const HostConfig>(std::move(config));
      co_return co_await accept_hello_v2(gateway, std::move(write_half), std::move(shared), state,
                                         crypto::kBridgeV2Label, std::move(read_half),
                                         std::move(frame.payload), session_id);
    }
    case protocol::FrameType::DirectHello: {
      if (config.require_v2) {
        log->warn("P2 桥接拒绝（{}）：require_v2 拒绝 v1 帧", at);
        // The refusal ack carries status 1 and is sent before the error is returned. A failed send
        // returns the send error instead.
        protocol::DirectHelloAck refusal{1, 0, std::nullopt};
        protocol::Frame reply = protocol::make_frame(refusal);
        if (auto written = co_await link::send_frame(write_half.get(), std::move(reply));
            !written) {
          co_return written;
        }
        co_return std::unexpected(
            link::peer_error(fmt::format("P2 桥接拒绝（{}）：require_v2 拒绝 v1 帧", at)));
      }
      auto shared = std::make_shared<const HostConfig>(std::move(config));
      co_return co_await accept_hello_v1(gateway, std::move(write_half), std::move(shared), state,
                                         crypto::kBridgeV1Label, std::move(read_half),
                                         std::move(frame.payload), session_id);
    }
    case protocol::FrameType::Bridge: {
      // The key is absent when answer_connect_relay offered none: legacy relay disallowed, or a
      // controller key giving an all-zero secret.
      if (!legacy_key) {
        log->warn("P2 桥接拒绝（{}）：收到 Bridge 帧但未开启 --allow-legacy-relay", at);
        co_return std::unexpected(
            link::peer_error("P2 桥接：纯 ECDH legacy 未开启（需 --allow-legacy-relay）"));
      }
      session::SessionKey key = std::move(*legacy_key);
      // Reset leaves legacy_key empty instead of holding a moved-from key.
      legacy_key.reset();
      // The legacy mode has no handshake, so the setup ends here, before the session runs.
      read_half->end_handshake();
      co_return co_await legacy_bridge_session(state, std::move(config), std::move(key),
                                               std::move(write_half), std::move(read_half),
                                               gateway);
    }
    // Any other frame type ends the bridge with a peer error naming the type and the gateway
    // address.
    default:
      co_return std::unexpected(link::peer_error(fmt::format(
          "P2 桥接首帧不是握手而是 {}（{}）", protocol::frame_type_name(frame.frame_type), at)));
  }
}

}  // namespace ov::host
