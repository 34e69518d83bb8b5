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

/// Writes the failures' summaries and their lines; blocking (the store).
void write_summaries(const GatewayState& state, const std::vector<FailureAudit::Summary>& due) {
  if (!state.store || due.empty()) return;
  const auto log = log::get("ov_gateway");
  for (const FailureAudit::Summary& summary : due) {
    state.store->audit("anonymous", summary.action,
                       fmt::format("from {}: 另有 {} 次（已合并）", summary.source, summary.count));
    log->warn("{} 另有 {} 次 {}，已合并为一条审计记录", summary.source, summary.count,
              summary.action);
  }
}

/// Writes the principals' summaries (rows with a store) and their lines; blocking.
void write_principal_summaries(const GatewayState& state,
                               const std::vector<FailureAudit::Summary>& due) {
  const auto log = log::get("ov_gateway");
  for (const FailureAudit::Summary& summary : due) {
    if (state.store) {
      state.store->audit(summary.source, summary.action,
                         fmt::format("另有 {} 次（已合并）", summary.count));
    }
    log->info("{} 另有 {} 次 {}，已合并为一条审计记录", summary.source, summary.count,
              summary.action);
  }
}

}  // namespace

asio::awaitable<bool> audit_failure(std::shared_ptr<GatewayState> state, std::string source,
                                    std::string actor, std::string action, std::string detail) {
  if (state->failures.note(source, action, Clock::now()) == FailureAudit::Verdict::Counted) {
    co_return false;
  }
  if (!state->store) co_return true;
  co_await audit(std::move(state), std::move(actor), std::move(action), std::move(detail));
  co_return true;
}

asio::awaitable<bool> audit_principal(std::shared_ptr<GatewayState> state, std::string actor,
                                      std::string action, std::string detail) {
  if (state->principal_writes.note(actor, action, Clock::now()) == FailureAudit::Verdict::Counted) {
    co_return false;
  }
  if (!state->store) co_return true;
  co_await audit(std::move(state), std::move(actor), std::move(action), std::move(detail));
  co_return true;
}

asio::awaitable<void> failure_audit_task(std::shared_ptr<GatewayState> state) {
  const Clock::duration period =
      std::min({state->limits.failure_audit.period, state->limits.stranger_writes.period,
                state->limits.principal_audit.period, state->limits.principal_writes.period});
  for (;;) {
    co_await rt::sleep_for(period);
    state->peer_warnings.log_held_back();
    auto failures = state->failures.take_due(Clock::now());
    auto principals = state->principal_writes.take_due(Clock::now());
    if (!state->store) {
      write_principal_summaries(*state, principals);
      continue;
    }
    if (failures.empty() && principals.empty()) continue;
    auto write = [state, failures = std::move(failures),
                  principals = std::move(principals)](const Store&) {
      write_summaries(*state, failures);
      write_principal_summaries(*state, principals);
    };
    co_await on_store(state, std::move(write));
  }
}

void flush_failure_audit(GatewayState& state) {
  write_summaries(state, state.failures.take_all());
  write_principal_summaries(state, state.principal_writes.take_all());
  state.peer_warnings.log_all_held_back();
}

}  // namespace ov::gateway
