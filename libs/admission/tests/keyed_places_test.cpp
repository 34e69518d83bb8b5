#include "admission/keyed_places.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ov::admission {
namespace {

TEST(KeyedPlacesTest, EachKeyHoldsItsBoundAndGetsPlacesBackWhenDropped) {
  auto places = KeyedPlaces::create(2);
  std::vector<KeyedPlace> held;
  for (int i = 0; i < 2; ++i) held.push_back(*places->take("user-7"));
  EXPECT_FALSE(places->take("user-7").has_value());
  // Another key is not held back by the first.
  std::optional<KeyedPlace> other = places->take("user-8");
  EXPECT_TRUE(other.has_value());

  // A moved place is given back once, when its last holder drops it.
  KeyedPlace moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(places->held("user-7"), 2u);
  moved = std::move(*other);
  EXPECT_EQ(places->held("user-7"), 1u);
  EXPECT_EQ(places->held("user-8"), 1u);
  EXPECT_TRUE(places->take("user-7").has_value());
  held.clear();
  EXPECT_EQ(places->held("user-7"), 0u);
}

}  // namespace
}  // namespace ov::admission
