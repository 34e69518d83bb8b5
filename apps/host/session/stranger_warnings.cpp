#include "host/session/stranger_warnings.h"

#include "log/log.h"
#include "runtime/sleep.h"
#include "runtime/task.h"

namespace ov::host {

namespace {

/// Logs the summaries due once `wait` has passed, unless the warnings are gone by then.
asio::awaitable<void> summarise_after(std::weak_ptr<StrangerWarnings> warnings,
                                      std::chrono::steady_clock::duration wait) {
  co_await rt::sleep_for(wait);
  if (auto alive = warnings.lock()) alive->log_held_back();
}

}  // namespace

std::shared_ptr<StrangerWarnings> StrangerWarnings::create(log::WriteBudget::Policy policy) {
  return std::make_shared<StrangerWarnings>(Private{}, policy);
}

StrangerWarnings::StrangerWarnings(Private, log::WriteBudget::Policy policy)
    : log_(ov::log::get("ov_host")), budget_(policy) {}

void StrangerWarnings::log_held_back() {
  const auto held = budget_.take_due();
  if (!held.empty()) ov::log::log_held_back(*log_, held, budget_.policy());
}

bool StrangerWarnings::admit(const asio::any_io_executor& executor, std::string_view kind) {
  log_held_back();
  switch (budget_.admit(kind)) {
    case log::WriteBudget::Verdict::Write: return true;
    case log::WriteBudget::Verdict::Hold: return false;
    case log::WriteBudget::Verdict::HoldFirst:
      // Nobody may come after the flood to bring its summary out: a timer does.
      (void)rt::spawn(executor, summarise_after(weak_from_this(), budget_.policy().period));
      return false;
  }
  return false;
}

}  // namespace ov::host
