/*
 * Rate-limits warnings about failed audit writes per action, through a write budget that also
 * gathers held-back counts into summary lines.
 */
#include "gateway/server/audit_failure_lines.h"

#include <fmt/format.h>

#include <string>

#include "base/peer_text.h"
#include "gateway/store/store.h"
#include "log/log.h"

namespace ov::gateway {

void AuditFailureLines::failed(std::string_view actor, std::string_view action, const Error& error,
                               Clock::time_point now) {
  // Summaries of periods that have already ended come out before this failure's own line.
  log_held_back(now);
  // Actions are the program's own texts: the kinds stay few.
  const std::string kind = fmt::format("审计写入失败（action={}）", printable_peer_text(action));
  // Only a Write verdict logs the line; otherwise the budget counts it for the action's summary.
  if (budget_.admit(kind, now) == log::WriteBudget::Verdict::Write) {
    log_audit_failure(actor, action, error);
  }
}

void AuditFailureLines::log_held_back(Clock::time_point now) {
  const auto held = budget_.take_due(now);
  if (!held.empty()) log::log_held_back(*log::get("ov_store"), held, budget_.policy());
}

void AuditFailureLines::log_all_held_back() {
  const auto held = budget_.take_all();
  if (!held.empty()) log::log_held_back(*log::get("ov_store"), held, budget_.policy());
}

}  // namespace ov::gateway
