/*
 * Opens a bridged session to a host through the gateway over two TCP connections. On the control
 * connection it sends ConnectReq and awaits a ConnectAck carrying a session id. On a second
 * connection it sends BridgeAttach with that id and checks for BridgeAttachAck, and then the v2
 * handshake runs over that bridge with the host credential. The gateway key from the gateway
 * credential goes into both requests and is wiped on each exit path. The control connection is
 * held until the handshake has finished.
 */
#include "controller/connect/bridge_attach.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "controller/connect/dial.h"
#include "controller/connect/gateway_answer.h"
#include "crypto/credential.h"
#include "crypto/labels.h"
#include "crypto/secret.h"
#include "link/link_error.h"
#include "link/link_io.h"
#include "link/tcp_halves.h"
#include "log/log.h"
#include "protocol/ack_status.h"
#include "protocol/gateway_payloads.h"

namespace ov::controller {
namespace {

/// The gateway's ConnectAck for the request just sent on `control`: its session id.
asio::awaitable<Result<std::uint32_t>> await_connect_ack(link::ReadHalf* control,
                                                         std::chrono::steady_clock::duration wait) {
  // Frames of other types are logged and skipped. Each receive gets its own `wait`.
  for (;;) {
    auto frame = co_await recv_gateway_answer(control, wait);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (frame->frame_type != protocol::FrameType::ConnectAck) {
      log::get("ov_controller")
          ->info("等待 ConnectAck 期间收到 {}，跳过", protocol::frame_type_name(frame->frame_type));
      continue;
    }
    auto ack = protocol::ConnectAck::decode(frame->payload);
    // A ConnectAck that fails to decode becomes a link error. A nonzero status becomes a peer
    // error naming the status.
    if (!ack) co_return std::unexpected(link::link_error(ack.error()));
    if (ack->status != 0) {
      co_return std::unexpected(
          link::peer_error(fmt::format("连接被拒：{}", protocol::ack_status_name(ack->status))));
    }
    co_return ack->session_id;
  }
}

/// Checks the first frame on the bridge connection: BridgeAttachAck with status 0.
[[nodiscard]] Result<void> check_attach_ack(const protocol::Frame& frame) {
  // Unlike the ConnectAck wait, no other frame is skipped here: the first frame must be
  // BridgeAttachAck.
  if (frame.frame_type != protocol::FrameType::BridgeAttachAck) {
    return std::unexpected(link::peer_error(
        fmt::format("期望 BridgeAttachAck，收到 {}", protocol::frame_type_name(frame.frame_type))));
  }
  auto ack = protocol::BridgeAttachAck::decode(frame.payload);
  if (!ack) return std::unexpected(link::link_error(ack.error()));
  if (ack->status != 0) {
    return std::unexpected(
        link::peer_error(fmt::format("桥接附着被拒：{}", protocol::ack_status_name(ack->status))));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<SessionLink>> bridge_attach(asio::ip::tcp::endpoint gateway,
                                                   std::string gateway_credential,
                                                   std::string host_credential,
                                                   std::uint32_t device_id, BridgeTiming timing,
                                                   std::optional<std::string> expected_fp) {
  // Both connections' halves run on this coroutine's executor.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // This raw key copy is wiped by hand on the early return and right after both requests are
  // built.
  Bytes32 gateway_key = crypto::key_from_text(gateway_credential);
  // Declared first, so that every way out closes the bridge connection before this one.
  auto control_socket = co_await connect_nodelay(gateway);
  if (!control_socket) {
    crypto::wipe(gateway_key);
    co_return std::unexpected(std::move(control_socket.error()));
  }
  link::TcpHalves control = link::make_tcp_halves(std::move(*control_socket), strand);

  // No key of the controller goes here: the session key comes from the handshake.
  protocol::ConnectReq request{device_id, gateway_key, Bytes32{}};
  // The session id is 0 until the ConnectAck supplies it.
  protocol::BridgeAttach attach{0, protocol::kBridgeRoleController, gateway_key};
  crypto::wipe(gateway_key);
  protocol::Frame request_frame = protocol::make_frame(request);
  // The built frame carries the encoded request, so the request's own token copy is no longer
  // needed.
  crypto::wipe(request.token);
  if (auto sent = co_await link::send_frame(control.write.get(), std::move(request_frame)); !sent) {
    // attach.token still holds the gateway key, so every early exit before the attach frame is
    // built wipes it.
    crypto::wipe(attach.token);
    co_return std::unexpected(std::move(sent.error()));
  }
  auto session_id = co_await await_connect_ack(control.read.get(), timing.connect_ack_wait);
  if (!session_id) {
    crypto::wipe(attach.token);
    co_return std::unexpected(std::move(session_id.error()));
  }

  // Only the bridge connection gets the keep-alive setting, since it carries the session after the
  // handshake.
  auto bridge_socket = co_await connect_nodelay(gateway, timing.keep_alive);
  if (!bridge_socket) {
    crypto::wipe(attach.token);
    co_return std::unexpected(std::move(bridge_socket.error()));
  }
  link::TcpHalves bridge = link::make_tcp_halves(std::move(*bridge_socket), strand);
  attach.session_id = *session_id;
  protocol::Frame attach_frame = protocol::make_frame(attach);
  // From here on, the gateway key remains only inside attach_frame, which is moved into
  // send_frame.
  crypto::wipe(attach.token);
  if (auto sent = co_await link::send_frame(bridge.write.get(), std::move(attach_frame)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // The attach acknowledgement has its own timeout, separate from the ConnectAck wait.
  auto ack_frame = co_await recv_gateway_answer(bridge.read.get(), timing.attach_ack_wait);
  if (!ack_frame) co_return std::unexpected(std::move(ack_frame.error()));
  if (auto checked = check_attach_ack(*ack_frame); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  log::get("ov_controller")->info("会话 {} 已附着独立桥接连接，开始 v2 握手...", *session_id);

  // The host key is moved into a Secret32, and the plain byte copy is wiped at once.
  Bytes32 host_key_bytes = crypto::key_from_text(host_credential);
  crypto::Secret32 host_key(host_key_bytes);
  crypto::wipe(host_key_bytes);
  // The bridge halves and the key are moved into the handshake, which uses the bridge label and
  // checks expected_fp when one is given.
  auto linked =
      co_await hello_v2_client(std::move(bridge), std::move(host_key), crypto::kBridgeV2Label,
                               std::move(expected_fp), device_id, timing.handshake);
  // The control connection closes only now, after the handshake, whatever its outcome.
  control = {};
  // The handshake's result is returned as it is, success or failure.
  co_return linked;
}

}  // namespace ov::controller
