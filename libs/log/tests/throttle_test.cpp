/*
 * Drives each throttle with fixed time points rather than the real clock, so every admit result is
 * exact. The count an admitted call returns is how many calls were held back before it.
 */
#include "log/throttle.h"

#include <gtest/gtest.h>

namespace ov::log {
namespace {

using namespace std::chrono_literals;

TEST(ThrottleTest, OneLinePerPeriodCountingWhatWasHeldBack) {
  Throttle throttle(1s);
  const auto t0 = Throttle::Clock::time_point{} + 100s;
  EXPECT_EQ(throttle.admit(t0), std::optional<std::size_t>(0));
  EXPECT_EQ(throttle.admit(t0 + 10ms), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 999ms), std::nullopt);
  // At exactly one period later the line is admitted, and it reports the two calls refused at 10ms
  // and 999ms.
  EXPECT_EQ(throttle.admit(t0 + 1s), std::optional<std::size_t>(2));
  // The count was reset by the previous admitted call, so nothing is reported.
  EXPECT_EQ(throttle.admit(t0 + 5s), std::optional<std::size_t>(0));
}

TEST(BurstThrottleTest, TheFirstLinesThenOneLineAPeriodWithTheCountThenTheFirstLinesAgain) {
  BurstThrottle throttle(3, 60s);
  const auto t0 = BurstThrottle::Clock::time_point{} + 100s;
  const auto written = std::optional<std::size_t>(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.admit(t0 + i * 1s), written) << i;
  // After the three lines of the burst, every line in the same period is held back.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(throttle.admit(t0 + 5s), std::nullopt);
  // The flood goes on: one line a period, counting the period before.
  EXPECT_EQ(throttle.admit(t0 + 60s), std::optional<std::size_t>(1000));
  for (int i = 0; i < 500; ++i) EXPECT_EQ(throttle.admit(t0 + 61s), std::nullopt);
  // Calls at 61s fall inside the period begun at 60s, while 125s is a full period later and opens
  // a new one.
  EXPECT_EQ(throttle.admit(t0 + 125s), std::optional<std::size_t>(500));
  // A period with nothing held back: the first lines are written again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.admit(t0 + 190s + i * 1s), written) << i;
  EXPECT_EQ(throttle.admit(t0 + 194s), std::nullopt);
}

TEST(KindThrottleTest, EachKindHasItsOwnPeriod) {
  KindThrottle throttle(1s);
  const auto t0 = KindThrottle::Clock::time_point{} + 100s;
  // Each kind gets its own Throttle, created on its first call.
  EXPECT_EQ(throttle.admit("wrong Heartbeat", t0), std::optional<std::size_t>(0));
  EXPECT_EQ(throttle.admit("wrong Heartbeat", t0 + 10ms), std::nullopt);
  // Another kind is not held back by the first.
  EXPECT_EQ(throttle.admit("wrong Register", t0 + 20ms), std::optional<std::size_t>(0));
  EXPECT_EQ(throttle.admit("wrong Register", t0 + 30ms), std::nullopt);
  // The single refused Heartbeat call, at 10ms, is reported when the kind is admitted again.
  EXPECT_EQ(throttle.admit("wrong Heartbeat", t0 + 1s), std::optional<std::size_t>(1));
}

TEST(RepeatFilterTest, EachKindIsLoggedTheFirstTimesThenGoesQuiet) {
  using V = RepeatFilter::Verdict;
  // With 2 repeats, each kind's calls 1 and 2 are Log, call 3 is Last and later calls are Quiet;
  // kinds are counted separately.
  RepeatFilter filter(2);
  EXPECT_EQ(filter.admit("a {}"), V::Log);
  EXPECT_EQ(filter.admit("b {}"), V::Log);
  EXPECT_EQ(filter.admit("a {}"), V::Log);
  EXPECT_EQ(filter.admit("a {}"), V::Last);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(filter.admit("a {}"), V::Quiet);
  EXPECT_EQ(filter.admit("b {}"), V::Log);
  EXPECT_EQ(filter.admit("b {}"), V::Last);
}

}  // namespace
}  // namespace ov::log
