#include "gateway/server/failure_audit.h"

namespace ov::gateway {

namespace {

std::string tally_key(std::string_view source, std::string_view action) {
  std::string key(action);
  key.push_back('\n');
  key.append(source);
  return key;
}

std::string_view tally_action(std::string_view key) { return key.substr(0, key.find('\n')); }

std::string_view tally_source(std::string_view key) {
  const std::size_t at = key.find('\n');
  return at == std::string_view::npos ? std::string_view() : key.substr(at + 1);
}

}  // namespace

FailureAudit::Verdict FailureAudit::note(std::string_view source, std::string_view action,
                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A tally that gives way hands what it counted to the summary of all sources.
  auto [at, added] = tallies_.find_or_add(tally_key(source, action), [&](const auto& entry) {
    total_.hold(tally_action(entry.key), entry.value.counted, now);
  });
  Tally& tally = at->value;
  if (added) tally = Tally{now, 0, 0};
  if (tally.rows < policy_.rows) {
    ++tally.rows;
    // Held back by the total, it is counted there.
    return total_.admit(action, now) == log::WriteBudget::Verdict::Write ? Verdict::Row
                                                                         : Verdict::Counted;
  }
  ++tally.counted;
  return Verdict::Counted;
}

void FailureAudit::give_back(std::string_view source, std::string_view action,
                             Clock::time_point noted_at) {
  std::lock_guard lock(mutex_);
  total_.give_back(action, noted_at);
  auto at = tallies_.find(tally_key(source, action));
  if (at == tallies_.end()) return;
  Tally& tally = at->value;
  if (tally.since <= noted_at && tally.rows > 0) --tally.rows;
}

void FailureAudit::offer(std::vector<Summary>& due, std::string_view key, std::size_t count,
                         Clock::time_point now) {
  const std::string_view action = tally_action(key);
  if (total_.admit(action, now, count) == log::WriteBudget::Verdict::Write) {
    due.push_back({std::string(tally_source(key)), std::string(action), count});
  }
}

void FailureAudit::add_all_sources(std::vector<Summary>& due,
                                   const std::vector<log::WriteBudget::Held>& held) const {
  for (const auto& kind : held) due.push_back({all_, kind.kind, kind.count});
}

std::vector<FailureAudit::Summary> FailureAudit::take_due(Clock::time_point now) {
  std::vector<Summary> due;
  std::lock_guard lock(mutex_);
  // Tallies run from the one whose period began longest ago: the first still in its period
  // ends the walk (those renewed below go behind it).
  for (auto at = tallies_.begin(); at != tallies_.end();) {
    Tally& tally = at->value;
    if (now - tally.since < policy_.period) break;
    if (tally.counted == 0) {
      at = tallies_.erase(at);
      continue;
    }
    // Still busy: the next period goes on counting, with no rows of its own.
    offer(due, at->key, tally.counted, now);
    tally.counted = 0;
    tally.since = now;
    const auto renewed = at++;
    tallies_.renew(renewed);
  }
  add_all_sources(due, total_.take_due(now));
  return due;
}

std::vector<FailureAudit::Summary> FailureAudit::take_all(Clock::time_point now) {
  std::vector<Summary> all;
  std::lock_guard lock(mutex_);
  for (const auto& entry : tallies_) {
    if (entry.value.counted > 0) offer(all, entry.key, entry.value.counted, now);
  }
  tallies_.clear();
  add_all_sources(all, total_.take_all());
  return all;
}

std::size_t FailureAudit::size() const {
  std::lock_guard lock(mutex_);
  return tallies_.size();
}

}  // namespace ov::gateway
