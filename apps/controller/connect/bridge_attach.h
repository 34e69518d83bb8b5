#pragma once
// The controlling side's road through the gateway ("P2 网关桥接"): ask the gateway for a
// session with the host on a control connection, attach a second connection to that
// session as its controlling end, and run the v2 handshake with the host through it. The
// gateway copies the bridge's bytes without reading them; the result is the same kind of
// link a direct dial gives.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "controller/connect/hello_v2.h"
#include "controller/connect/session_link.h"
#include "transport/keep_alive.h"

namespace ov::controller {

/// The attach's waits; tests shorten them.
struct BridgeTiming {
  /// For each frame on the control connection while ConnectAck is awaited.
  std::chrono::steady_clock::duration connect_ack_wait = std::chrono::seconds(5);
  /// For BridgeAttachAck on the bridge connection.
  std::chrono::steady_clock::duration attach_ack_wait = std::chrono::seconds(10);
  HandshakeTiming handshake{};
  /// Set on the bridge connection: a gateway that has gone without closing ends the link as
  /// a closed one does.
  transport::KeepAlive keep_alive;
};

/// ConnectReq {`device_id`, key_from_text(`gateway_credential`), 32 zero bytes} on a
/// control connection; frames before ConnectAck are logged ("等待 ConnectAck 期间收到 {}，
/// 跳过") and skipped. Then BridgeAttach {session id, role 1, the same key} on a second
/// connection, BridgeAttachAck, and hello_v2_client with key_from_text(`host_credential`),
/// the bridge label, `expected_fp` (sent as given, checked by the host only) and `device_id`. The
/// control connection stays open until the handshake has ended (the gateway keeps a pending bridge
/// only while its requester's connection is open) and is closed on every way out; on success the
/// bridge connection (with `timing.keep_alive`) is the link's. Errors, unchanged: the
/// system's connect error; a write's or read's TransportError; "网关未在 {seconds} 秒内应答" when
/// the gateway leaves a frame awaited for ConnectAck, or BridgeAttachAck, unsent past its wait
/// ("网关未在 5 秒内应答", "网关未在 10 秒内应答" by default); ConnectAck's FrameError;
/// "连接被拒：{status name}"; "期望 BridgeAttachAck，收到 {}"; BridgeAttachAck's FrameError
/// (Truncated "u8" when empty, BadPayload "BridgeAttachAck 载荷有多余字节" when longer than one
/// byte); "桥接附着被拒：{status name}"; the handshake's (the host's silence there is
/// "deadline has elapsed").
asio::awaitable<Result<SessionLink>> bridge_attach(
    asio::ip::tcp::endpoint gateway, std::string gateway_credential, std::string host_credential,
    std::uint32_t device_id, BridgeTiming timing = {}, std::optional<std::string> expected_fp = {});

}  // namespace ov::controller
