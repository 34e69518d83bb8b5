#pragma once
// The audit rows folded by the state's two FailureAudits: the failures anyone can cause
// without credentials, by source address, and what signed-in users and registered devices
// cause, by principal. A write's own row (and line) while its source or principal is within
// its rows and its action within its rows from all, a summary row per source or principal,
// action and period after that, and one of all for what the total held back. A row counts
// only once written: one whose write fails is given back, so the next event gets a row of its
// own. Log target "ov_gateway".

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "gateway/server/audit_entry.h"
#include "gateway/server/gateway_state.h"
#include "gateway/server/store_call.h"

namespace ov::gateway {

/// Notes a failure of `action` from `source` and, unless it is counted into a summary, writes
/// its own row (`actor`, `action`, `detail`); a row that could not be written is given back
/// (FailureAudit::give_back). True when the failure is to be shown (its row written or tried,
/// or no store to write it in): the caller logs its line then.
asio::awaitable<bool> audit_failure(std::shared_ptr<GatewayState> state, std::string source,
                                    std::string actor, std::string action, std::string detail);

/// A principal's row noted against it at `noted_at` (principal_row): it counts among the
/// principal's rows and its action's total until it is given back, as it is when its write
/// fails.
struct PrincipalRow {
  AuditEntry entry;
  Clock::time_point noted_at;
};

/// Notes a write of `action` that the principal `actor` causes (a user's name as rows show
/// it, "device-{id}" for a device) and, unless it is counted into the principal's summary,
/// writes its row (`actor`, `action`, `detail`) when the server has a store (write_row). True
/// when the write is to be shown: the caller logs its lines then.
asio::awaitable<bool> audit_principal(std::shared_ptr<GatewayState> state, std::string actor,
                                      std::string action, std::string detail);

/// Notes the principal's write as audit_principal does, but hands its row to the caller, who
/// writes it on its own (write_row) or in a write of its own (write_with_row): a sign-in, a
/// registration or a session's start then waits for one commit, not two. None when the write
/// is counted into the principal's summary; a row means the write is to be shown, with a
/// store or without.
std::optional<PrincipalRow> principal_row(GatewayState& state, std::string actor,
                                          std::string action, std::string detail);

/// Gives `row` back to the principals' audit: it was not written, so it does not count.
void give_back_row(GatewayState& state, const PrincipalRow& row);

/// Writes the principal's `row` as a write of its own (audit) when the server has a store,
/// and gives it back when it was not written.
asio::awaitable<void> write_row(std::shared_ptr<GatewayState> state, PrincipalRow row);

/// Appends `row` within a write of the store writer: true when it was written. A failure is
/// logged through `lines`; the write's other statements stand.
bool write_audit_row(const StoreWrites& writes, const AuditEntry& row, AuditFailureLines& lines);

/// Leaves a row's text as it was noted (write_with_row).
struct SameDetail {
  template <class Value>
  void operator()(AuditEntry& /*row*/, const Value& /*value*/) const {}
};

/// Runs `operation(writes)`, which returns a Result, and once it has succeeded appends `row`
/// (when there is one) in the same write of the store writer, in one commit: the row never
/// stands without what it records, while what it records is the answer and stands without the
/// row when the row's own statement fails (logged through the state's audit failure lines);
/// `finish(row.entry, value)` may first complete the row's text from what the operation gave.
/// Returns the operation's result, or the batch's error when it did not commit. A row that is
/// not written (the operation failed, its own statement failed, the batch did not commit) is
/// given back (give_back_row). The state must have a store;
/// `operation` must own what it uses, as write_store says.
template <class F, class Finish = SameDetail>
asio::awaitable<std::invoke_result_t<F&, const StoreWrites&>> write_with_row(
    std::shared_ptr<GatewayState> state, std::optional<PrincipalRow> row, F operation,
    Finish finish = {}) {
  using Outcome = std::invoke_result_t<F&, const StoreWrites&>;
  using Value = typename Outcome::value_type;
  using Held = std::conditional_t<std::is_void_v<Value>, std::monostate, Value>;
  /// The operation's value, and whether the row went with it.
  using Joined = Result<std::pair<Held, bool>>;
  std::optional<AuditEntry> entry;
  if (row) entry = row->entry;
  auto joined = [operation = std::move(operation), finish = std::move(finish),
                 entry = std::move(entry),
                 lines = state->audit_failure_lines](const StoreWrites& writes) mutable -> Joined {
    Outcome done = operation(writes);
    if (!done) return std::unexpected(std::move(done.error()));
    if constexpr (std::is_void_v<Value>) {
      return std::pair{Held{}, entry && write_audit_row(writes, *entry, *lines)};
    } else {
      if (entry) finish(*entry, *done);
      const bool written = entry && write_audit_row(writes, *entry, *lines);
      return std::pair{std::move(*done), written};
    }
  };
  Joined outcome = co_await write_store(state, std::move(joined));
  if (row && !(outcome && outcome->second)) give_back_row(*state, *row);
  if (!outcome) co_return Outcome(std::unexpected(std::move(outcome.error())));
  if constexpr (std::is_void_v<Value>) {
    co_return Outcome{};
  } else {
    co_return Outcome(std::move(outcome->first));
  }
}

/// Every period writes the summaries due, and the only place that does. Failures: actor
/// "anonymous", the action, detail "from {}: 另有 {} 次（已合并）" (source, or "各来源" for all
/// sources, count), each with WARN "{} 另有 {} 次 {}，已合并为一条审计记录" (source, count,
/// action). Principals: actor the principal (or "各用户与设备" for all), detail "另有 {} 次（已合
/// 并）", with INFO "{} 另有 {} 次 {}，已合并为一条审计记录"; without a store the line alone.
/// Then the summaries of the peers' lines held back by their total (PeerWarnings) and of the
/// audit failure lines held back (AuditFailureLines). Never returns; aborted while its rows'
/// write waits (which then stays queued for the writer), it logs their lines first.
asio::awaitable<void> failure_audit_task(std::shared_ptr<GatewayState> state);

/// Writes every summary still held, rows and lines, on the calling thread (the server stops).
void flush_failure_audit(GatewayState& state);

}  // namespace ov::gateway
