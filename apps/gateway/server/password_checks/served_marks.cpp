/*
 * Marks sit in a list in the order they were kept, with a map from key to list position for
 * lookup. Expiry trims the front of the list, and a full table drops its oldest mark.
 */
#include "gateway/server/password_checks/served_marks.h"

#include <utility>

namespace ov::gateway {

ServedMarks::ServedMarks(ServedMemoryPolicy policy, Now now)
    : policy_(policy), now_(std::move(now)) {}

void ServedMarks::keep(Key key, std::uint64_t served) {
  if (policy_.marks == 0 || served == 0) return;
  const Clock::time_point now = now_();
  expire(now);
  // A mark already kept for this key goes first, so each key has at most one.
  if (const auto same = by_key_.find(key); same != by_key_.end()) drop(same->second);
  if (marks_.size() >= policy_.marks) drop(marks_.begin());
  marks_.push_back(Mark{std::vector<std::string>(key.begin(), key.end()), served, now});
  by_key_.emplace(marks_.back().key, std::prev(marks_.end()));
}

std::uint64_t ServedMarks::take(Key key) {
  // An empty table returns without reading the clock.
  if (marks_.empty()) return 0;
  expire(now_());
  const auto at = by_key_.find(key);
  if (at == by_key_.end()) return 0;
  const std::uint64_t served = at->second->served;
  drop(at->second);
  return served;
}

void ServedMarks::expire(Clock::time_point now) {
  while (!marks_.empty() && now - marks_.front().kept >= policy_.keep) drop(marks_.begin());
}

void ServedMarks::drop(MarkAt mark) {
  by_key_.erase(mark->key);
  marks_.erase(mark);
}

}  // namespace ov::gateway
