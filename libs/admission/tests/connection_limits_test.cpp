#include "admission/connection_limits.h"

#include <gtest/gtest.h>

namespace ov::admission {
namespace {

TEST(ConnectionLimitsTest,
     BoundsLeaveTheReserveGiveTheUnprovenHalfAndOneSiteAndSourceAShareAndKeepTheUnprovenFree) {
  struct Row {
    std::size_t limit;
    std::size_t in_use;
    ConnectionBounds bounds;
  };
  const Row rows[] = {
      {1024, 20, {940, 470, 64, 940, 117, 486}},
      {8192, 20, {8108, 4054, 64, 1024, 1013, 4070}},
      // A site holds at least a source's share.
      {256, 10, {182, 91, 64, 182, 64, 107}},
      {200, 10, {126, 63, 63, 126, 63, 79}},
      {1 << 20, 100, {1048412, 524206, 64, 1024, 131051, 524222}},
      {80, 15, {1, 1, 1, 1, 1, 1}},  // less than the reserve: still one at a time
      {66, 2, {1, 1, 1, 1, 1, 1}},
      {67, 2, {1, 1, 1, 1, 1, 1}},
      {68, 2, {2, 1, 1, 2, 1, 2}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(connection_bounds(row.limit, row.in_use), row.bounds)
        << row.limit << " / " << row.in_use;
  }
}

}  // namespace
}  // namespace ov::admission
