#include "host/direct/connection_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ov::host {
namespace {

TEST(ConnectionLimitsTest, BoundsLeaveTheReserveAndGiveHandshakesHalf) {
  struct Row {
    std::size_t limit;
    std::size_t in_use;
    ConnectionBounds bounds;
  };
  const Row rows[] = {
      {1024, 20, {940, 470}}, {256, 10, {182, 91}},
      {80, 15, {1, 1}},  // less than the reserve: still one at a time
      {66, 2, {1, 1}},        {67, 2, {1, 1}},
      {68, 2, {2, 1}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(connection_bounds(row.limit, row.in_use), row.bounds)
        << row.limit << " / " << row.in_use;
  }
}

TEST(ConnectionLimitsTest, TicketsCountOpenAndHandshakingConnections) {
  auto counts = ConnectionCounts::create(ConnectionBounds{4, 2});
  std::optional<ConnectionTicket> a = counts->admit();
  std::optional<ConnectionTicket> b = counts->admit();
  ASSERT_TRUE(a && b);
  // Two in their handshake: a third is refused and counts nothing.
  EXPECT_FALSE(counts->admit());
  EXPECT_EQ(counts->handshaking(), 2u);
  EXPECT_EQ(counts->open(), 2u);

  // A handshake that succeeds frees its place among the handshaking, not among the open.
  a->end_handshake();
  a->end_handshake();
  EXPECT_EQ(counts->handshaking(), 1u);
  std::optional<ConnectionTicket> c = counts->admit();
  ASSERT_TRUE(c);
  c->end_handshake();
  std::optional<ConnectionTicket> d = counts->admit();
  ASSERT_TRUE(d);
  EXPECT_EQ(counts->open(), 4u);
  EXPECT_TRUE(counts->full());

  // Dropped tickets give everything back; a moved-from one gives nothing twice.
  ConnectionTicket moved = std::move(*b);
  b.reset();
  EXPECT_EQ(counts->open(), 4u);
  moved = ConnectionTicket();
  a.reset();
  c.reset();
  d.reset();
  EXPECT_EQ(counts->open(), 0u);
  EXPECT_EQ(counts->handshaking(), 0u);
  EXPECT_FALSE(counts->full());
}

}  // namespace
}  // namespace ov::host
