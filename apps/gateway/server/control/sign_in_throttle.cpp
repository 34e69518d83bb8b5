#include "gateway/server/control/sign_in_throttle.h"

#include <algorithm>
#include <utility>

#include "crypto/hash.h"

namespace ov::gateway {
namespace {

/// A name may be as long as a frame allows: the table keeps its digest.
std::string pair_key(std::string_view source, std::string_view user) {
  const Bytes32 digest = crypto::sha256(user);
  std::string key(source);
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return key;
}

}  // namespace

SignInThrottle::Ticket SignInThrottle::admit(std::string_view source, std::string_view user,
                                             Clock::time_point now) {
  std::string key = pair_key(source, user);
  std::lock_guard lock(mutex_);
  Pair* pair = find_or_make(key, now);
  // Nothing could give way (every tracked pair is being checked): checked untracked; the
  // bound on password checks running at once still holds.
  if (pair == nullptr) return Ticket(nullptr, {}, true, now);
  if (pair->checking == 0 && now - pair->last_active >= policy_.forget_after &&
      now >= pair->locked_until) {
    *pair = Pair{};
  }
  pair->last_active = now;
  if (now < pair->locked_until) return Ticket(nullptr, {}, false, pair->locked_until);
  // Past the free failures one check runs at a time; the others are refused unchecked, after
  // what one more failure would cost.
  const std::size_t pending = pair->failures + pair->checking;
  if (pair->checking > 0 && pending >= policy_.free_failures) {
    const std::size_t counted = std::max(pending, policy_.free_failures) + 1;
    return Ticket(nullptr, {}, false, now + delay_after(counted));
  }
  ++pair->checking;
  return Ticket(this, std::move(key), true, now);
}

std::size_t SignInThrottle::size() const {
  std::lock_guard lock(mutex_);
  return pairs_.size();
}

SignInThrottle::Clock::duration SignInThrottle::delay_after(std::size_t failures) const {
  if (failures <= policy_.free_failures) return {};
  Clock::duration delay = policy_.first_delay;
  for (std::size_t n = policy_.free_failures + 1; n < failures && delay < policy_.delay_cap; ++n) {
    delay *= 2;
  }
  return std::min(delay, policy_.delay_cap);
}

SignInThrottle::Pair* SignInThrottle::find_or_make(const std::string& key, Clock::time_point now) {
  if (auto at = pairs_.find(key); at != pairs_.end()) return &at->second;
  if (pairs_.size() >= policy_.tracked) {
    // Forgotten pairs go; if none, the pair with the fewest failures (the longest quiet of
    // those). A pair whose check runs stays.
    auto victim = pairs_.end();
    for (auto at = pairs_.begin(); at != pairs_.end();) {
      const Pair& p = at->second;
      if (p.checking != 0) {
        ++at;
        continue;
      }
      if (now - p.last_active >= policy_.forget_after && now >= p.locked_until) {
        at = pairs_.erase(at);
        continue;
      }
      if (victim == pairs_.end() || p.failures < victim->second.failures ||
          (p.failures == victim->second.failures && p.last_active < victim->second.last_active)) {
        victim = at;
      }
      ++at;
    }
    if (pairs_.size() >= policy_.tracked && victim != pairs_.end()) pairs_.erase(victim);
    if (pairs_.size() >= policy_.tracked) return nullptr;
  }
  Pair fresh;
  fresh.last_active = now;
  return &pairs_.emplace(key, fresh).first->second;
}

SignInThrottle::Clock::time_point SignInThrottle::end_check(const std::string& key, Outcome outcome,
                                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto at = pairs_.find(key);
  if (at == pairs_.end()) return now;  // gave way meanwhile
  Pair& pair = at->second;
  if (pair.checking > 0) --pair.checking;
  switch (outcome) {
    case Outcome::Abandoned: return now;
    case Outcome::Succeeded: pairs_.erase(at); return now;
    case Outcome::Failed: break;
  }
  ++pair.failures;
  pair.last_active = now;
  pair.locked_until = std::max(pair.locked_until, now + delay_after(pair.failures));
  return std::max(now, pair.locked_until);
}

SignInThrottle::Clock::time_point SignInThrottle::Ticket::failed(Clock::time_point now) {
  auto [throttle, key] = held_.take();
  return throttle != nullptr ? throttle->end_check(key, Outcome::Failed, now) : now;
}

void SignInThrottle::Ticket::succeeded() {
  auto [throttle, key] = held_.take();
  if (throttle != nullptr) (void)throttle->end_check(key, Outcome::Succeeded, answer_at_);
}

}  // namespace ov::gateway
