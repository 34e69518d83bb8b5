/*
 * Logs warnings caused by strangers against one write budget per kind. Each admission first writes
 * any summaries already due, and the periodic task writes them even when no later warning arrives.
 */
#include "host/session/stranger_warnings.h"

#include "log/log.h"
#include "runtime/sleep.h"

namespace ov::host {

std::shared_ptr<StrangerWarnings> StrangerWarnings::create(log::WriteBudget::Policy policy) {
  return std::make_shared<StrangerWarnings>(policy);
}

StrangerWarnings::StrangerWarnings(log::WriteBudget::Policy policy)
    : log_(ov::log::get("ov_host")), budget_(policy) {}

void StrangerWarnings::log_held_back() {
  const auto held = budget_.take_due();
  if (!held.empty()) ov::log::log_held_back(*log_, held, budget_.policy());
}

bool StrangerWarnings::admit(std::string_view kind) {
  // Due summaries are written before this warning is judged, so they come earlier in the log than
  // it does.
  log_held_back();
  return budget_.admit(kind) == log::WriteBudget::Verdict::Write;
}

asio::awaitable<void> stranger_summaries_task(std::shared_ptr<StrangerWarnings> warnings) {
  for (;;) {
    co_await rt::sleep_for(warnings->policy().period);
    warnings->log_held_back();
  }
}

}  // namespace ov::host
