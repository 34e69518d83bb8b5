#pragma once
// How registry entries and pending bridges leave the gateway's state outside the pairing
// itself: the heartbeat reaper removes silent devices, and the end of a control connection
// removes its own registration and every pending bridge it belongs to. Log target
// "ov_gateway".

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// Every `timing.reaper_period` (the first pass one period after the start): removes each
/// device silent for more than `timing.silence_limit`, closes its control connection (and its
/// standby's) so that its host, if alive, registers anew, logs "设备 {}({}) 心跳超时，标记离线并
/// 移除" and "设备 {} 的控制连接已关闭（心跳超时），待其重连后重新注册", and, with a store, writes
/// the audit row "offline" / "心跳超时": the lines and the row through the principals' audit
/// (audit_principal), a period's first of the device. Never returns; sends no frame.
asio::awaitable<void> heartbeat_reaper_task(std::shared_ptr<GatewayState> state);

/// The end of a control connection whose role is `role` and whose own sender is `sender`.
/// A Device connection's registry entry goes when this connection still owns it and has no
/// standby (a newer registration of the same device on another connection stays; a standby
/// takes the registration back): "设备 {}({}) 断开，移除目录条目" and the audit row "offline" /
/// "连接断开", through the principals' audit. Every pending bridge whose requester or target is
/// this connection is released, closing a waiting bridge connection without an answer, and
/// its session record ends ("timeout" once a side's wait for its partner had run out, else
/// "aborted").
/// A connection without a role has nothing to release.
asio::awaitable<void> release_connection(std::shared_ptr<GatewayState> state, ConnRole role,
                                         ControlSender sender);

/// The session ids of the pending bridges whose requester or target is `sender`'s connection.
std::vector<std::uint32_t> bridges_of_connection(const PendingBridges& pending,
                                                 const ControlSender& sender);

}  // namespace ov::gateway
