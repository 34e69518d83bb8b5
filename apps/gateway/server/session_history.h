#pragma once
// Session records across runs of the server: ids go on after the largest recorded one, so no
// run overwrites an earlier run's rows, and the rows an earlier run left open (it stopped
// while they were relaying or waiting for their bridge) are ended when the server starts.
// Log target "ov_gateway".

#include <cstdint>
#include <string_view>

namespace ov::gateway {

class Store;

/// The end reason of a record that an earlier run of the server left open.
inline constexpr std::string_view kRestartEndReason = "gateway_restart";

/// Takes up the records of earlier runs: ends every open one with kRestartEndReason (INFO
/// "上次运行遗留 {} 条未结束的会话记录，已记为结束（gateway_restart）" when there were
/// any) and returns the id the next session takes: one after the largest recorded id, or 1
/// when none is recorded or the next would not be a u32 above 0. A store error: WARN
/// "会话记录续接失败: {}" and 1; a recorded id that comes round again is then refused by
/// the store, never replaced.
std::uint32_t resume_session_history(const Store& store);

}  // namespace ov::gateway
