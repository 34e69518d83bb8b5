/*
 * Checks that BoundedCount refuses a take past its bound, counts each place back once (released
 * early, released twice, or dropped after a move), and raises a zero bound to one.
 */
#include "admission/bounded_count.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ov::admission {
namespace {

TEST(BoundedCountTest, HoldsItsBoundAndTakesEachPlaceBackOnce) {
  auto count = BoundedCount::create(2);
  std::vector<BoundedCount::Held> held;
  for (int i = 0; i < 2; ++i) held.push_back(*count->take());
  EXPECT_FALSE(count->take().has_value());
  EXPECT_EQ(count->held(), 2u);

  // Given back early (a handshake done), then dropped: counted back once.
  held[0].release();
  held[0].release();
  EXPECT_EQ(count->held(), 1u);
  BoundedCount::Held moved = std::move(held[1]);
  held.clear();
  // Dropping the moved-from entry gives nothing back.
  EXPECT_EQ(count->held(), 1u);
  moved = BoundedCount::Held();
  EXPECT_EQ(count->held(), 0u);
  EXPECT_EQ(BoundedCount::create(0)->bound(), 1u);
}

}  // namespace
}  // namespace ov::admission
