#include "gateway/server/failure_audit.h"

namespace ov::gateway {

FailureAudit::Verdict FailureAudit::note(std::string_view source, std::string_view action,
                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Key key{std::string(source), std::string(action)};
  auto at = tallies_.find(key);
  if (at == tallies_.end()) {
    if (tallies_.size() >= policy_.tracked) {
      // No room for another address: counted where every such address goes.
      key.first = kOtherSources;
      at = tallies_.try_emplace(std::move(key), Tally{now, policy_.rows, 0}).first;
    } else {
      at = tallies_.try_emplace(std::move(key), Tally{now, 0, 0}).first;
    }
  }
  Tally& tally = at->second;
  if (tally.rows < policy_.rows) {
    ++tally.rows;
    return Verdict::Row;
  }
  ++tally.counted;
  return Verdict::Counted;
}

std::vector<FailureAudit::Summary> FailureAudit::take_due(Clock::time_point now) {
  std::vector<Summary> due;
  std::lock_guard lock(mutex_);
  for (auto at = tallies_.begin(); at != tallies_.end();) {
    Tally& tally = at->second;
    if (now - tally.since < policy_.period) {
      ++at;
      continue;
    }
    if (tally.counted == 0) {
      at = tallies_.erase(at);
      continue;
    }
    // Still busy: the next period goes on counting, with no rows of its own.
    due.push_back({at->first.first, at->first.second, tally.counted});
    tally.counted = 0;
    tally.since = now;
    ++at;
  }
  return due;
}

std::vector<FailureAudit::Summary> FailureAudit::take_all() {
  std::vector<Summary> all;
  std::lock_guard lock(mutex_);
  for (const auto& [key, tally] : tallies_) {
    if (tally.counted > 0) all.push_back({key.first, key.second, tally.counted});
  }
  tallies_.clear();
  return all;
}

std::size_t FailureAudit::size() const {
  std::lock_guard lock(mutex_);
  return tallies_.size();
}

}  // namespace ov::gateway
