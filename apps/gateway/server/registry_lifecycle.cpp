/*
 * Removes registry entries and pending bridges from the gateway state: a reaper loop drops devices
 * that stopped beating, and the end of a control connection drops what that connection owns. Each
 * removal is followed by an audit through audit_principal, and its log lines are written only when
 * that audit reports true. Bridges released here also get their session records ended.
 */
#include "gateway/server/registry_lifecycle.h"

#include <fmt/format.h>

#include "base/peer_text.h"
#include "gateway/server/failure_audit_rows.h"
#include "gateway/server/session_history.h"
#include "gateway/server/store_call.h"
#include "log/log.h"
#include "runtime/sleep.h"

namespace ov::gateway {

asio::awaitable<void> heartbeat_reaper_task(std::shared_ptr<GatewayState> state) {
  const auto log = log::get("ov_gateway");
  for (;;) {
    // Sleeping before each pass puts the first pass one period after the start.
    co_await rt::sleep_for(state->timing.reaper_period);
    const auto reaped = state->devices.reap(Clock::now(), state->timing.silence_limit);
    for (const ReapedDevice& device : reaped) {
      // A device that is only slow would otherwise beat on, listed nowhere, for ever: its
      // host sees the end and registers anew.
      device.sender.close(CloseCause::Reaped);
      // The standby connection of a reaped device is closed as well, so neither connection keeps
      // the device alive.
      if (device.standby) device.standby->close(CloseCause::Reaped);
      // The two info lines depend on the audit result, so a device whose audit returns false is
      // reaped silently.
      if (co_await audit_principal(state, fmt::format("device-{}", device.device_id), "offline",
                                   "心跳超时")) {
        log->info("设备 {}({}) 心跳超时，标记离线并移除", device.device_id,
                  printable_peer_text(device.name));
        log->info("设备 {} 的控制连接已关闭（心跳超时），待其重连后重新注册", device.device_id);
      }
    }
  }
}

asio::awaitable<void> release_connection(std::shared_ptr<GatewayState> state, ConnRole role,
                                         ControlSender sender) {
  if (role.kind == ConnRole::Kind::None) co_return;
  if (role.kind == ConnRole::Kind::Device) {
    // Passing `sender` removes the entry only while this connection owns it; a newer registration
    // elsewhere is left alone.
    if (auto removed = state->devices.remove_owned(role.device_id, sender)) {
      const std::string name = printable_peer_text(removed->name);
      // The name is copied first so the removed entry can be dropped before the coroutine suspends
      // on the audit.
      removed.reset();
      if (co_await audit_principal(state, fmt::format("device-{}", role.device_id), "offline",
                                   "连接断开")) {
        log::get("ov_gateway")->info("设备 {}({}) 断开，移除目录条目", role.device_id, name);
      }
    }
  }
  // Released here, outside the table's lock: waiting bridge connections close with them,
  // before their records are ended.
  std::vector<RemovedBridge> bridges = state->pending.remove_of_connection(sender);
  for (RemovedBridge& removed : bridges) {
    // A bridge whose side already timed out waiting for its partner ends as "timeout"; any other
    // ends as "aborted".
    const std::string_view reason =
        removed.bridge.partner_missed ? kTimeoutEndReason : kAbortedEndReason;
    // Resetting the bridge closes a waiting bridge connection before its record is ended.
    removed.bridge = PendingBridge{};
    co_await end_session_record(state, removed.session_id, reason);
  }
}

// This thin wrapper reads the ids without removing anything.
std::vector<std::uint32_t> bridges_of_connection(const PendingBridges& pending,
                                                 const ControlSender& sender) {
  return pending.ids_of_connection(sender);
}

}  // namespace ov::gateway
