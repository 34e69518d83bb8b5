#pragma once
// Session records across runs of the server: ids go on after the largest recorded one, so no
// run overwrites an earlier run's rows; every record is ended in the run that started it, with
// its own reason, a clean stop included; and the rows an earlier run could not end (it ended
// without a clean stop while they were relaying or waiting for their bridge) are ended when
// the server starts. A record is ended once: a later end leaves it as it is. Log target
// "ov_gateway".

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "gateway/server/audit_entry.h"

namespace ov::gateway {

class Store;
struct GatewayState;

/// The end reason of a record that an earlier run of the server left open.
inline constexpr std::string_view kRestartEndReason = "gateway_restart";
/// The end reason of the records of sessions relaying or pending when the server stops.
inline constexpr std::string_view kStopEndReason = "gateway_stop";
/// End reasons of sessions that never relayed: the host refused the request; a bridge side
/// waited for its partner in vain; the request was given up otherwise (its requester's or
/// host's connection ended first, an acknowledgement could not be written). A host that does
/// not answer in time, and a session whose bridge connections do not come in time, end as
/// kTimeoutEndReason too.
inline constexpr std::string_view kRefusedEndReason = "refused";
inline constexpr std::string_view kTimeoutEndReason = "timeout";
inline constexpr std::string_view kAbortedEndReason = "aborted";
/// End reason of a relay ended because a direction stopped moving while it waited.
inline constexpr std::string_view kStalledEndReason = "stalled";

/// Takes up the records of earlier runs: ends every open one with kRestartEndReason (INFO
/// "上次运行遗留 {} 条未结束的会话记录，已记为结束（gateway_restart）" when there were
/// any; a store error there is a WARN "会话记录续接失败: {}") and returns the id the next
/// session takes: one after the largest recorded id, or 1 when none is recorded or the next
/// would not be a u32 above 0. A store that cannot tell the largest id is an error
/// "无法读出已记录的最大会话编号，不能续接会话记录: {}": ids from 1 would end an earlier
/// run's rows in place of this run's.
Result<std::uint32_t> resume_session_history(const Store& store);

/// The server stops cleanly: ends the records of the sessions relaying now with what each has
/// carried, then every other record still open (the pending sessions' with counts 0), with
/// kStopEndReason, on the calling thread (blocking), when the server runs with a store; INFO
/// "停止时结束 {} 条会话记录（gateway_stop）" when there were any, a store error WARN "停止时会话
/// 记录结束失败: {}". Sessions that end later leave their records as they are.
void end_sessions_at_stop(const GatewayState& state);

/// Ends the record of session `session_id` with `reason` and the byte counts, when the server
/// runs with a store (a store error: WARN "会话 {} 结束记账失败: {}"); never fails. `row`, when
/// given (a relay's "session_end", a "session_abort"), goes in the same write, after the end:
/// it stands only with the end, so no row says a session ended while its record is open; the
/// end stands without it when the row's own statement fails (logged through the state's audit
/// failure lines).
asio::awaitable<void> end_session_record(std::shared_ptr<const GatewayState> state,
                                         std::uint32_t session_id, std::string_view reason,
                                         std::uint64_t bytes_up = 0, std::uint64_t bytes_down = 0,
                                         std::optional<AuditEntry> row = std::nullopt);

}  // namespace ov::gateway
