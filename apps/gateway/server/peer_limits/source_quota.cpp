/*
 * Counts grants per source in windows kept in a bounded SourceTable under one mutex: take opens or
 * resets a window and counts, give_back undoes one count.
 */
#include "gateway/server/peer_limits/source_quota.h"

namespace ov::gateway {

bool SourceQuota::take(std::string_view source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [at, added] = windows_.find_or_add(source);
  Window& window = at->value;
  // With per_period 3 and period 60 s, the fourth take within 60 s of `since` is refused; the
  // first at or after since+60 s opens a new window.
  if (added || now - window.since >= period_) {
    window = Window{now, 0};
    windows_.renew(at);
  }
  if (window.used >= per_period_) return false;
  ++window.used;
  return true;
}

void SourceQuota::give_back(std::string_view source) {
  std::lock_guard lock(mutex_);
  const auto at = windows_.find(source);
  // A source evicted meanwhile has nothing to give back; the count never goes below 0.
  if (at != windows_.end() && at->value.used > 0) --at->value.used;
}

std::size_t SourceQuota::size() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

}  // namespace ov::gateway
