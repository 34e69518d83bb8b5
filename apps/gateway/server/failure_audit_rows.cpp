/*
 * Turns the verdicts of the state's two FailureAudits into audit rows and log lines. audit_failure
 * and principal_row note an event; only an event granted a row of its own gets one written (audit,
 * write_row or write_with_row), and a row whose write fails is given back with the same noted time
 * so it stops counting. failure_audit_task wakes every shortest configured period, takes the
 * summaries due from both tables, writes their rows as one store write and then logs their lines.
 * flush_failure_audit does the same for everything still held, on the calling thread, when the
 * server stops.
 */
#include "gateway/server/failure_audit_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "gateway/server/store_call.h"
#include "gateway/store/store.h"
#include "log/log.h"
#include "runtime/sleep.h"

namespace ov::gateway {
namespace {

/// The rows of the summaries due, failures' and principals' (none without a store).
std::vector<AuditEntry> summary_rows(const GatewayState& state,
                                     const std::vector<FailureAudit::Summary>& failures,
                                     const std::vector<FailureAudit::Summary>& principals) {
  std::vector<AuditEntry> rows;
  // With no store this is empty, so the task skips the write and flush_failure_audit never touches
  // the missing store.
  if (!state.store) return rows;
  for (const FailureAudit::Summary& summary : failures) {
    // A failure's source is an address, not a principal: the actor is "anonymous" and the source
    // goes into the detail.
    rows.push_back({"anonymous", summary.action,
                    fmt::format("from {}: 另有 {} 次（已合并）", summary.source, summary.count)});
  }
  for (const FailureAudit::Summary& summary : principals) {
    rows.push_back(
        {summary.source, summary.action, fmt::format("另有 {} 次（已合并）", summary.count)});
  }
  return rows;
}

/// The lines of the summaries due, once their rows are written: failures have theirs only
/// with a store.
void log_summaries(const GatewayState& state, const std::vector<FailureAudit::Summary>& failures,
                   const std::vector<FailureAudit::Summary>& principals) {
  const auto log = log::get("ov_gateway");
  // Failure summaries get their lines only with a store, while principals' lines come out either
  // way.
  if (state.store) {
    for (const FailureAudit::Summary& summary : failures) {
      log->warn("{} 另有 {} 次 {}，已合并为一条审计记录", summary.source, summary.count,
                summary.action);
    }
  }
  for (const FailureAudit::Summary& summary : principals) {
    log->info("{} 另有 {} 次 {}，已合并为一条审计记录", summary.source, summary.count,
              summary.action);
  }
}

/// Writes `rows` as one write of the store writer; each row that fails is logged through the
/// state's audit failure lines, and the others stand.
asio::awaitable<void> write_summary_rows(std::shared_ptr<GatewayState> state,
                                         std::vector<AuditEntry> rows) {
  const std::size_t count = rows.size();
  // write_store runs this later on the store writer, so the lambda owns the rows and a shared
  // handle to the lines.
  auto write = [rows = std::move(rows),
                lines = state->audit_failure_lines](const StoreWrites& writes) -> Result<void> {
    // Each row's result is dropped and the lambda still succeeds: a failed row is logged by
    // write_audit_row and the rest stand, so the warning below fires only when the whole batch
    // fails.
    for (const AuditEntry& row : rows) (void)write_audit_row(writes, row, *lines);
    return {};
  };
  if (auto written = co_await write_store(std::move(state), std::move(write)); !written) {
    log::get("ov_gateway")->warn("{} 条汇总审计记录写入失败: {}", count, written.error().display());
  }
}

}  // namespace

asio::awaitable<bool> audit_failure(std::shared_ptr<GatewayState> state, std::string source,
                                    std::string actor, std::string action, std::string detail) {
  const Clock::time_point now = Clock::now();
  // Counted means folded into the source's summary: no row, and false tells the caller to log no
  // line.
  if (state->failures.note(source, action, now) == FailureAudit::Verdict::Counted) {
    co_return false;
  }
  // Without a store the failure is still shown and keeps its place among the source's rows.
  if (!state->store) co_return true;
  const bool written = co_await audit(state, std::move(actor), action, std::move(detail));
  // The same `now` given to note, so a tally renewed since then keeps its count.
  if (!written) state->failures.give_back(source, action, now);
  co_return true;
}

asio::awaitable<bool> audit_principal(std::shared_ptr<GatewayState> state, std::string actor,
                                      std::string action, std::string detail) {
  std::optional<PrincipalRow> row =
      principal_row(*state, std::move(actor), std::move(action), std::move(detail));
  if (!row) co_return false;
  co_await write_row(std::move(state), std::move(*row));
  co_return true;
}

std::optional<PrincipalRow> principal_row(GatewayState& state, std::string actor,
                                          std::string action, std::string detail) {
  const Clock::time_point now = Clock::now();
  if (state.principal_writes.note(actor, action, now) == FailureAudit::Verdict::Counted) {
    return std::nullopt;
  }
  return PrincipalRow{{std::move(actor), std::move(action), std::move(detail)}, now};
}

void give_back_row(GatewayState& state, const PrincipalRow& row) {
  state.principal_writes.give_back(row.entry.actor, row.entry.action, row.noted_at);
}

asio::awaitable<void> write_row(std::shared_ptr<GatewayState> state, PrincipalRow row) {
  if (!state->store) co_return;
  const bool written = co_await audit(state, row.entry.actor, row.entry.action, row.entry.detail);
  // The noted time from principal_row lets give_back leave a later period's count alone.
  if (!written) give_back_row(*state, row);
}

bool write_audit_row(const StoreWrites& writes, const AuditEntry& row, AuditFailureLines& lines) {
  auto written = writes.audit(row.actor, row.action, row.detail);
  if (!written) lines.failed(row.actor, row.action, written.error());
  return written.has_value();
}

asio::awaitable<void> failure_audit_task(std::shared_ptr<GatewayState> state) {
  // Polling at the shortest of the five periods means no table waits more than one of its own
  // periods past an ended period.
  const Clock::duration period =
      std::min({state->limits.failure_audit.period, state->limits.stranger_writes.period,
                state->limits.principal_audit.period, state->limits.principal_writes.period,
                state->limits.audit_failure_lines.period});
  for (;;) {
    co_await rt::sleep_for(period);
    state->peer_warnings.log_held_back();
    state->audit_failure_lines->log_held_back();
    // Each table reads the clock on its own; a summary is due only once its period has ended by
    // that time.
    const auto failures = state->failures.take_due(Clock::now());
    const auto principals = state->principal_writes.take_due(Clock::now());
    if (auto rows = summary_rows(*state, failures, principals); !rows.empty()) {
      try {
        co_await write_summary_rows(state, std::move(rows));
      } catch (...) {
        // Aborted (the stop ends it first) while its write waits in the writer's queue, where
        // the stop writes it: the summaries' lines still come out.
        log_summaries(*state, failures, principals);
        throw;
      }
    }
    // Lines follow the write whatever its result, so a failed batch still has its summaries'
    // lines.
    log_summaries(*state, failures, principals);
  }
}

void flush_failure_audit(GatewayState& state) {
  const auto failures = state.failures.take_all();
  const auto principals = state.principal_writes.take_all();
  for (const AuditEntry& row : summary_rows(state, failures, principals)) {
    // Each row is a separate call on the store, and a failure here is ignored.
    state.store->audit(row.actor, row.action, row.detail);
  }
  log_summaries(state, failures, principals);
  state.peer_warnings.log_all_held_back();
  state.audit_failure_lines->log_all_held_back();
}

}  // namespace ov::gateway
