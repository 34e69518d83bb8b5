/*
 * Keeps one Window per kind with its start, writes and held count. admit and hold go through
 * window(), which replaces an expired window and queues its held count in due_. take_due hands out
 * due_ plus expired windows and forgets those kinds; take_all hands out everything. The public
 * methods take the mutex before calling window().
 */
#include "log/write_budget.h"

#include <spdlog/logger.h>

#include <utility>

namespace ov::log {

WriteBudget::Window& WriteBudget::window(std::string_view kind, Clock::time_point now) {
  auto at = windows_.find(kind);
  if (at == windows_.end()) {
    return windows_.emplace(std::string(kind), Window{now, 0, 0}).first->second;
  }
  Window& window = at->second;
  // With a 10s period, a window from 100s met at 115s is replaced by one starting at 115s, and its
  // held count of 2 goes to due_.
  if (now - window.since >= policy_.period) {
    if (window.held > 0) due_.push_back({at->first, window.held});
    window = Window{now, 0, 0};
  }
  return window;
}

WriteBudget::Verdict WriteBudget::admit(std::string_view kind, Clock::time_point now,
                                        std::size_t weight) {
  std::lock_guard lock(mutex_);
  Window& open = window(kind, now);
  if (open.written < policy_.per_period) {
    ++open.written;
    return Verdict::Write;
  }
  // weight is added, so a summary standing for 40 events adds 40.
  open.held += weight;
  return Verdict::Hold;
}

void WriteBudget::hold(std::string_view kind, std::size_t weight, Clock::time_point now) {
  if (weight == 0) return;
  std::lock_guard lock(mutex_);
  window(kind, now).held += weight;
}

void WriteBudget::give_back(std::string_view kind, Clock::time_point admitted_at) {
  std::lock_guard lock(mutex_);
  auto at = windows_.find(kind);
  if (at == windows_.end()) return;
  Window& window = at->second;
  // The write is taken back only from a window that began at or before its admission; a later
  // window keeps its count.
  if (window.since <= admitted_at && window.written > 0) --window.written;
}

std::vector<WriteBudget::Held> WriteBudget::take_due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<Held> due = std::exchange(due_, {});
  for (auto at = windows_.begin(); at != windows_.end();) {
    if (now - at->second.since < policy_.period) {
      ++at;
      continue;
    }
    if (at->second.held > 0) due.push_back({at->first, at->second.held});
    // Erasing the expired window means the kind's next admit starts a new one.
    at = windows_.erase(at);
  }
  return due;
}

std::vector<WriteBudget::Held> WriteBudget::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<Held> all = std::exchange(due_, {});
  for (const auto& [kind, window] : windows_) {
    if (window.held > 0) all.push_back({kind, window.held});
  }
  windows_.clear();
  return all;
}

void log_held_back(spdlog::logger& log, const std::vector<WriteBudget::Held>& held,
                   const WriteBudget::Policy& policy) {
  // Converting to double seconds lets {:g} print 60s as 60 and keep fractions of a second.
  const std::chrono::duration<double> period = policy.period;
  for (const WriteBudget::Held& kind : held) {
    log.warn("{}：各来源另有 {} 条同类记录未逐条写出（每 {:g} 秒至多 {} 条）", kind.kind,
             kind.count, period.count(), policy.per_period);
  }
}

}  // namespace ov::log
