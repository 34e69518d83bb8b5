/*
 * Tests a throttle of password checks kept per source and user name. `admit` gives a ticket whose
 * `check()` says whether the password may be looked at and whose `answer_at()` says when the
 * answer goes out. A checked ticket ends with `failed(now)`, which gives when its refusal goes
 * out, or with `succeeded()`. Every test uses a small policy and a fixed start, so each lock can
 * be read off as a plain difference of times.
 */
#include "gateway/server/control/sign_in_throttle.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

const Clock::time_point kThrottleStart = Clock::time_point() + std::chrono::hours(1);

// Two failures are free. Later ones lock the pair for 1s, then 2s, then 4s and no longer. A pair
// quiet for 60s is forgotten, and at most 8 pairs are kept.
SignInPolicy small_sign_in_policy() {
  SignInPolicy policy;
  policy.free_failures = 2;
  policy.first_delay = 1s;
  policy.delay_cap = 4s;
  policy.forget_after = 60s;
  policy.tracked = 8;
  return policy;
}

/// A check of (`source`, `user`) at `now` that fails: when its refusal goes out, or nullopt
/// when the throttle refused the try unchecked.
std::optional<Clock::time_point> fail_once(SignInThrottle& throttle, std::string_view source,
                                           std::string_view user, Clock::time_point now) {
  auto ticket = throttle.admit(source, user, now);
  // A try refused unchecked gives nullopt here, so callers tell a lock apart from a checked
  // failure.
  if (!ticket.check()) return std::nullopt;
  return ticket.failed(now);
}

TEST(SignInThrottleTest, PastTheFreeFailuresEachFailureLocksThePairLongerUpToTheCap) {
  SignInThrottle throttle(small_sign_in_policy());
  // Each failure comes as soon as the lock of the one before has ended.
  const std::vector<Clock::duration> locks = {0s, 0s, 1s, 2s, 4s, 4s};
  Clock::time_point now = kThrottleStart;
  // Trace: failures 1 and 2 answer at once. Failure 3 at T answers at T+1s. Failure 4 then answers
  // at T+3s and failure 5 at T+7s. Failure 6 is held to the 4s cap.
  for (std::size_t i = 0; i < locks.size(); ++i) {
    const auto answered = fail_once(throttle, "10.0.0.1", "alice", now);
    ASSERT_TRUE(answered) << "failure " << i + 1;
    EXPECT_EQ(*answered - now, locks[i]) << "failure " << i + 1;
    if (locks[i] > 0s) {
      // While locked even the right password is not looked at: the usual refusal comes
      // when the lock ends.
      auto locked = throttle.admit("10.0.0.1", "alice", now + locks[i] / 2);
      // A try halfway through a lock is not checked, and its answer waits for the lock's end, so
      // it looks the same in time as a checked failure.
      EXPECT_FALSE(locked.check()) << "failure " << i + 1;
      EXPECT_EQ(locked.answer_at(), *answered) << "failure " << i + 1;
    }
    now = *answered;
  }
  // The lock over, the right password is checked and forgets the failures.
  auto right = throttle.admit("10.0.0.1", "alice", now);
  ASSERT_TRUE(right.check());
  right.succeeded();
  // Success drops the pair, so the next failure is free again and answered at once.
  EXPECT_EQ(throttle.size(), 0u);
  EXPECT_EQ(fail_once(throttle, "10.0.0.1", "alice", now), now);
}

TEST(SignInThrottleTest, OtherAddressesAndOtherNamesAreNotSlowed) {
  SignInThrottle throttle(small_sign_in_policy());
  Clock::time_point now = kThrottleStart;
  // Four failures lock the pair until start+3s. `value_or` keeps `now` if a try is refused.
  for (int i = 0; i < 4; ++i) now = fail_once(throttle, "10.0.0.1", "alice", now).value_or(now);
  ASSERT_FALSE(throttle.admit("10.0.0.1", "alice", kThrottleStart + 1ms).check());
  for (const auto& [source, user] : {std::pair{"10.0.0.2", "alice"}, std::pair{"10.0.0.1", "bob"},
                                     std::pair{"[::1]", "alice"}}) {
    auto other = throttle.admit(source, user, kThrottleStart + 1ms);
    EXPECT_TRUE(other.check()) << source << " " << user;
    EXPECT_EQ(other.answer_at(), kThrottleStart + 1ms) << source << " " << user;
  }
}

TEST(SignInThrottleTest, PastTheFreeFailuresOnlyOneCheckRunsAtATime) {
  SignInThrottle throttle(small_sign_in_policy());
  // Within the free failures tries may run side by side.
  auto first = throttle.admit("10.0.0.1", "alice", kThrottleStart);
  auto second = throttle.admit("10.0.0.1", "alice", kThrottleStart);
  ASSERT_TRUE(first.check());
  ASSERT_TRUE(second.check());
  // Both may fail: a third is refused unchecked while they run.
  auto third = throttle.admit("10.0.0.1", "alice", kThrottleStart);
  EXPECT_FALSE(third.check());
  // The third would be past the free ones if both failed, so it waits the first delay.
  EXPECT_EQ(third.answer_at(), kThrottleStart + 1s);
  EXPECT_EQ(first.failed(kThrottleStart), kThrottleStart);
  EXPECT_EQ(second.failed(kThrottleStart), kThrottleStart);
  // Past them, one check at a time.
  auto lone = throttle.admit("10.0.0.1", "alice", kThrottleStart);
  ASSERT_TRUE(lone.check());
  EXPECT_FALSE(throttle.admit("10.0.0.1", "alice", kThrottleStart).check());
  // `lone` is the third failure, so its refusal waits 1s.
  EXPECT_EQ(lone.failed(kThrottleStart), kThrottleStart + 1s);
}

TEST(SignInThrottleTest, ACheckThatEndsNeitherWayNoLongerCounts) {
  SignInThrottle throttle(small_sign_in_policy());
  (void)fail_once(throttle, "10.0.0.1", "alice", kThrottleStart);
  (void)fail_once(throttle, "10.0.0.1", "alice", kThrottleStart);
  {
    // Leaving the scope with neither `failed` nor `succeeded` ends the ticket's run.
    auto abandoned = throttle.admit("10.0.0.1", "alice", kThrottleStart);
    ASSERT_TRUE(abandoned.check());
  }
  EXPECT_TRUE(throttle.admit("10.0.0.1", "alice", kThrottleStart).check()) << "no check is running";
}

TEST(SignInThrottleTest, AQuietPairStartsAfresh) {
  SignInThrottle throttle(small_sign_in_policy());
  Clock::time_point now = kThrottleStart;
  // Three failures leave `now` at start+1s, so the fourth locks 2s.
  for (int i = 0; i < 3; ++i) now = fail_once(throttle, "10.0.0.1", "alice", now).value_or(now);
  EXPECT_EQ(fail_once(throttle, "10.0.0.1", "alice", now), now + 2s);
  // 62s of quiet is past `forget_after`, so the fifth counts as a first failure.
  now += 2s + 60s;
  EXPECT_EQ(fail_once(throttle, "10.0.0.1", "alice", now), now) << "the first failure again";
}

TEST(SignInThrottleTest, AFloodOfFreshNamesStaysBoundedAndCannotWashOutAGuessedPair) {
  SignInThrottle throttle(small_sign_in_policy());
  Clock::time_point now = kThrottleStart;
  for (int i = 0; i < 3; ++i) now = fail_once(throttle, "10.0.0.1", "alice", now).value_or(now);
  const Clock::time_point locked_until = now + 2s;
  ASSERT_EQ(fail_once(throttle, "10.0.0.1", "alice", now), locked_until);
  for (int i = 0; i < 1000; ++i) {
    // Each name is about a thousand bytes and different. The pair table never passes 8, yet
    // alice's lock keeps its end time.
    const std::string name = fmt::format("{}-{}", std::string(1000, 'x'), i);
    (void)fail_once(throttle, "10.0.0.1", name, now + 1ms);
    ASSERT_LE(throttle.size(), small_sign_in_policy().tracked);
  }
  auto guessed = throttle.admit("10.0.0.1", "alice", now + 2ms);
  EXPECT_FALSE(guessed.check());
  EXPECT_EQ(guessed.answer_at(), locked_until);
}

}  // namespace
}  // namespace ov::gateway
