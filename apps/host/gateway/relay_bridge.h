#pragma once
// The host's end of a gateway bridge: one extra connection per ConnectRelay, attached to
// the gateway's session with BridgeAttach, over which the controller runs a handshake (or,
// when the host allows it, a legacy session keyed through ConnectRelay/ConnectAck).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "admission/bounded_count.h"
#include "base/error.h"
#include "host/run/host_config.h"
#include "host/state/host_state.h"
#include "session/session_key.h"

namespace ov::host {

/// Connects to `config.gateway`, sends BridgeAttach (session id, role 2, `config.key`),
/// waits `timing.handshake` for BridgeAttachAck and as long again for the first bridge
/// frame, then: DirectHelloV2 runs accept_hello_v2 (bridge v2 label); DirectHello runs
/// accept_hello_v1 (bridge v1 label) unless `require_v2` refuses it with a 6-byte
/// DirectHelloAck; a Bridge frame starts the legacy session when `legacy_key` is present.
/// Errors: "期望 BridgeAttachAck，收到 {}", the FrameError of a bad acknowledgement,
/// "桥接附着被拒：{}", "P2 桥接拒绝（{}）：require_v2 拒绝 v1 帧",
/// "P2 桥接：纯 ECDH legacy 未开启（需 --allow-legacy-relay）",
/// "P2 桥接首帧不是握手而是 {}（{}）", "桥连接读帧失败: {}", I/O and timeout errors, or the
/// handshake's. Nobody looks at the result; only the lines this describes are logged.
/// `legacy_key` is wiped when the task ends, whichever way. `setup` (the bridge's place among
/// those being set up) is given back when the handshake succeeds or the legacy session
/// starts, or when the task ends.
asio::awaitable<Result<void>> relay_bridge_task(HostConfig config,
                                                std::optional<session::SessionKey> legacy_key,
                                                std::shared_ptr<HostState> state,
                                                std::uint32_t session_id,
                                                admission::BoundedCount::Held setup = {});

}  // namespace ov::host
