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
  EXPECT_EQ(throttle.admit(t0 + 1s), std::optional<std::size_t>(2));
  EXPECT_EQ(throttle.admit(t0 + 5s), std::optional<std::size_t>(0));
}

TEST(KindThrottleTest, EachKindHasItsOwnPeriod) {
  KindThrottle throttle(1s);
  const auto t0 = KindThrottle::Clock::time_point{} + 100s;
  EXPECT_EQ(throttle.admit("wrong Heartbeat", t0), std::optional<std::size_t>(0));
  EXPECT_EQ(throttle.admit("wrong Heartbeat", t0 + 10ms), std::nullopt);
  // Another kind is not held back by the first.
  EXPECT_EQ(throttle.admit("wrong Register", t0 + 20ms), std::optional<std::size_t>(0));
  EXPECT_EQ(throttle.admit("wrong Register", t0 + 30ms), std::nullopt);
  EXPECT_EQ(throttle.admit("wrong Heartbeat", t0 + 1s), std::optional<std::size_t>(1));
}

TEST(RepeatFilterTest, EachKindIsLoggedTheFirstTimesThenGoesQuiet) {
  using V = RepeatFilter::Verdict;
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
