/*
 * Keeps session records consistent across runs. At start, records left open are ended and the next
 * id is derived from the largest stored one. At a clean stop, relaying sessions are ended with
 * their byte counts, pending ones with zeros, and anything still open with the stop reason. During
 * a run, single records are ended through the store writer.
 */
#include "gateway/server/session_history.h"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "gateway/server/failure_audit_rows.h"
#include "gateway/server/gateway_state.h"
#include "gateway/server/store_call.h"
#include "gateway/store/store.h"
#include "log/log.h"

namespace ov::gateway {

Result<std::uint32_t> resume_session_history(const Store& store) {
  const auto log = log::get("ov_gateway");
  // A failure here is only logged: the id lookup below still decides whether the server can go on.
  auto ended = store.end_open_sessions(kRestartEndReason);
  if (!ended) {
    log->warn("会话记录续接失败: {}", ended.error().display());
  } else if (*ended > 0) {
    log->info("上次运行遗留 {} 条未结束的会话记录，已记为结束（{}）", *ended, kRestartEndReason);
  }
  auto last = store.last_session_id();
  if (!last) {
    return std::unexpected(Error(
        fmt::format("无法读出已记录的最大会话编号，不能续接会话记录: {}", last.error().display())));
  }
  constexpr std::int64_t kLargest = std::numeric_limits<std::uint32_t>::max();
  // Example: a largest id of 41 gives 42; no id or a negative one gives 1; 4294967295 gives 1,
  // because 4294967296 is not a u32.
  if (!*last || **last < 0 || **last >= kLargest) return 1;
  return static_cast<std::uint32_t>(**last + 1);
}

void end_sessions_at_stop(const GatewayState& state) {
  if (!state.store) return;
  const auto log = log::get("ov_gateway");
  const Store& store = *state.store;
  std::int64_t ended = 0;
  std::optional<Error> failure;
  // Every success adds to `ended`, but only the first error is kept for the warning.
  const auto count = [&](Result<void> done) {
    if (done) {
      ++ended;
    } else if (!failure) {
      failure = std::move(done.error());
    }
  };
  for (const RelayRegistry::Running& relay : state.relays.running()) {
    count(store.end_session(relay.session_id, relay.ctrl_to_host, relay.host_to_ctrl,
                            kStopEndReason));
  }
  for (const std::uint32_t session_id : state.pending.ids()) {
    // Pending sessions have carried nothing, so they end with byte counts of 0.
    count(store.end_session(session_id, 0, 0, kStopEndReason));
  }
  // Sessions between their record and their table (or on their way out of it).
  if (auto rest = store.end_open_sessions(kStopEndReason)) {
    ended += *rest;
  } else if (!failure) {
    failure = std::move(rest.error());
  }
  if (failure) log->warn("停止时会话记录结束失败: {}", failure->display());
  if (ended > 0) log->info("停止时结束 {} 条会话记录（{}）", ended, kStopEndReason);
}

asio::awaitable<void> end_session_record(std::shared_ptr<const GatewayState> state,
                                         std::uint32_t session_id, std::string_view reason,
                                         std::uint64_t bytes_up, std::uint64_t bytes_down,
                                         std::optional<AuditEntry> row) {
  if (!state->store) co_return;
  // The reason is copied into a string and everything is captured by value, because the job may
  // run after the caller is gone.
  auto end = [session_id, bytes_up, bytes_down, reason = std::string(reason), row = std::move(row),
              lines = state->audit_failure_lines](const StoreWrites& writes) {
    auto ended = writes.end_session(session_id, bytes_up, bytes_down, reason);
    // The row is written only after a successful end; its own failure is left to `lines` and does
    // not change the result.
    if (ended && row) (void)write_audit_row(writes, *row, *lines);
    return ended;
  };
  if (auto ended = co_await write_store(state, std::move(end)); !ended) {
    log::get("ov_gateway")->warn("会话 {} 结束记账失败: {}", session_id, ended.error().display());
  }
}

}  // namespace ov::gateway
