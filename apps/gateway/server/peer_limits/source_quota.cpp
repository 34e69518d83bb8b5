#include "gateway/server/peer_limits/source_quota.h"

#include <iterator>

#include "gateway/server/failure_audit.h"

namespace ov::gateway {

bool SourceQuota::take(std::string_view source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::string key(source);
  if (!windows_.contains(key) && windows_.size() >= tracked_) {
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.since >= period_; });
    if (windows_.size() >= tracked_) key = kOtherSources;
  }
  auto [at, fresh] = windows_.try_emplace(std::move(key), Window{now, 0});
  Window& window = at->second;
  if (now - window.since >= period_) window = Window{now, 0};
  if (window.used >= per_period_) return false;
  ++window.used;
  return true;
}

}  // namespace ov::gateway
