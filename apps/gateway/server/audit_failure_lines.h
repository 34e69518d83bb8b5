#pragma once
// The warnings of audit rows the store could not write. A store that fails, fails every row,
// and a flood of refusals has a row each: each action's lines are bounded a period, the first
// ones at once with their error, and what is held back comes out as one summary line once its
// period has ended. Thread-safe: the store writer's thread logs through it too. Log target
// "ov_store".

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "log/write_budget.h"

namespace ov::gateway {

class AuditFailureLines {
 public:
  using Clock = std::chrono::steady_clock;

  /// `policy.per_period` lines of each action a period.
  explicit AuditFailureLines(log::WriteBudget::Policy policy) : budget_(policy) {}
  AuditFailureLines(const AuditFailureLines&) = delete;
  AuditFailureLines& operator=(const AuditFailureLines&) = delete;

  /// Logs that the row of `actor` and `action` could not be written, as Store::audit logs it
  /// (WARN "审计写入失败（actor={} action={}）: {}"), unless its action has had its lines of the
  /// period: it is then counted for the action's summary.
  void failed(std::string_view actor, std::string_view action, const Error& error,
              Clock::time_point now = Clock::now());

  /// Logs a summary of each action held back in a period that ended by `now`: WARN
  /// "审计写入失败（action={}）：各来源另有 {} 条同类记录未逐条写出（每 {} 秒至多 {} 条）".
  void log_held_back(Clock::time_point now = Clock::now());
  /// The same whatever the period (the server stops).
  void log_all_held_back();

 private:
  log::WriteBudget budget_;
};

}  // namespace ov::gateway
