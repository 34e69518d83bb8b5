/*
 * Allows a device one registration per spacing, remembering each device's last allowed time under
 * a mutex.
 */
#include "gateway/server/peer_limits/registration_spacing.h"

#include <algorithm>

namespace ov::gateway {

bool RegistrationSpacing::take(std::uint32_t device_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (auto at = served_.find(device_id); at != served_.end()) {
    if (now - at->second < spacing_) return false;
    at->second = now;
    return true;
  }
  // A sweep of expired entries runs only when the map reaches sweep_at_, which then becomes twice
  // the survivors and at least 256. With 300 survivors, the next sweep comes at 600.
  if (served_.size() >= sweep_at_) {
    std::erase_if(served_, [&](const auto& entry) { return now - entry.second >= spacing_; });
    sweep_at_ = std::max<std::size_t>(256, 2 * served_.size());
  }
  served_.emplace(device_id, now);
  return true;
}

bool RegistrationSpacing::recent(std::uint32_t device_id, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto at = served_.find(device_id);
  return at != served_.end() && now - at->second < spacing_;
}

std::size_t RegistrationSpacing::size() const {
  std::lock_guard lock(mutex_);
  return served_.size();
}

}  // namespace ov::gateway
