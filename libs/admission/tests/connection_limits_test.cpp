#include "admission/connection_limits.h"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <vector>

namespace ov::admission {
namespace {

/// The refusal of an admission that must fail.
Refusal refused(const std::expected<ConnectionTicket, Refusal>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? Refusal::Handshaking : result.error();
}

/// The ticket of an admission that must succeed.
ConnectionTicket admitted(std::expected<ConnectionTicket, Refusal> result) {
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : ConnectionTicket();
}

TEST(ConnectionLimitsTest, BoundsLeaveTheReserveAndGiveHandshakesHalfAndOneSourceAFew) {
  struct Row {
    std::size_t limit;
    std::size_t in_use;
    ConnectionBounds bounds;
  };
  const Row rows[] = {
      {1024, 20, {940, 470, 64}}, {256, 10, {182, 91, 64}}, {200, 10, {126, 63, 63}},
      {80, 15, {1, 1, 1}},  // less than the reserve: still one at a time
      {66, 2, {1, 1, 1}},         {67, 2, {1, 1, 1}},       {68, 2, {2, 1, 1}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(connection_bounds(row.limit, row.in_use), row.bounds)
        << row.limit << " / " << row.in_use;
  }
}

TEST(ConnectionLimitsTest, TicketsCountOpenAndHandshakingConnections) {
  auto counts = ConnectionCounts::create(ConnectionBounds{4, 2, 2});
  std::optional<ConnectionTicket> a = admitted(counts->admit());
  std::optional<ConnectionTicket> b = admitted(counts->admit());
  // Two in their handshake: a third is refused and counts nothing.
  EXPECT_EQ(refused(counts->admit()), Refusal::Handshaking);
  EXPECT_EQ(counts->handshaking(), 2u);
  EXPECT_EQ(counts->open(), 2u);

  // A handshake that succeeds frees its place among the handshaking, not among the open.
  a->end_handshake();
  a->end_handshake();
  EXPECT_EQ(counts->handshaking(), 1u);
  std::optional<ConnectionTicket> c = admitted(counts->admit());
  c->end_handshake();
  std::optional<ConnectionTicket> d = admitted(counts->admit());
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
  EXPECT_EQ(counts->ended(), 4u);
  EXPECT_FALSE(counts->full());
}

TEST(ConnectionLimitsTest, DescriptorsHeldBesideConnectionsCountAsOpenUntilDropped) {
  auto counts = ConnectionCounts::create(ConnectionBounds{6, 3, 3});
  std::optional<ConnectionTicket> a = admitted(counts->admit());
  std::optional<DescriptorHold> pipes = counts->hold_descriptors(4);
  ASSERT_TRUE(pipes.has_value());
  EXPECT_EQ(counts->open(), 5u);
  // Past the bound nothing is held; the listener stops at the bound.
  EXPECT_FALSE(counts->hold_descriptors(2).has_value());
  std::optional<ConnectionTicket> b = admitted(counts->admit());
  EXPECT_TRUE(counts->full());

  // A moved hold gives its places back once.
  DescriptorHold moved = std::move(*pipes);
  pipes.reset();
  EXPECT_EQ(counts->open(), 6u);
  moved = std::move(*counts->hold_descriptors(0));
  EXPECT_EQ(counts->open(), 2u);
  EXPECT_EQ(counts->ended(), 0u);  // no connection ended
}

TEST(ConnectionLimitsTest, OneSourceHoldsItsShareAndAnotherStillGetsIn) {
  auto counts = ConnectionCounts::create(ConnectionBounds{100, 5, 2});
  std::vector<ConnectionTicket> held;
  for (int i = 0; i < 2; ++i) held.push_back(admitted(counts->admit("10.0.0.1")));
  EXPECT_EQ(refused(counts->admit("10.0.0.1")), Refusal::Source);
  EXPECT_EQ(counts->handshaking_from("10.0.0.1"), 2u);

  // Another address is let in while the first is at its share.
  ConnectionTicket other = admitted(counts->admit("10.0.0.2"));
  EXPECT_EQ(counts->handshaking_from("10.0.0.2"), 1u);

  // A finished handshake frees the source's place although the connection stays open.
  held.front().end_handshake();
  EXPECT_EQ(counts->handshaking_from("10.0.0.1"), 1u);
  ConnectionTicket again = admitted(counts->admit("10.0.0.1"));
  EXPECT_EQ(counts->open(), 4u);
  held.clear();
  again.end_handshake();
  EXPECT_EQ(counts->handshaking_from("10.0.0.1"), 0u);
}

TEST(ConnectionLimitsTest, AtTheBoundANewcomerTakesThePlaceOfTheFullestSourcesOldestWaiter) {
  auto counts = ConnectionCounts::create(ConnectionBounds{100, 4, 3});
  std::vector<int> evicted;
  std::vector<ConnectionTicket> held;
  // 10.0.0.1 holds three places (the first one busy with a request), 10.0.0.2 one.
  for (int i = 0; i < 4; ++i) {
    held.push_back(admitted(counts->admit(i < 3 ? "10.0.0.1" : "10.0.0.2")));
    held.back().on_eviction([&evicted, i] { evicted.push_back(i); });
  }
  held[0].waiting(false);

  // A newcomer from anywhere takes the place of the fullest source's oldest waiter.
  ConnectionTicket fresh = admitted(counts->admit("10.0.0.9"));
  EXPECT_EQ(evicted, std::vector<int>{1});
  EXPECT_EQ(counts->handshaking(), 4u);
  EXPECT_EQ(counts->handshaking_from("10.0.0.1"), 2u);
  EXPECT_EQ(counts->open(), 5u) << "the evicted one is open until its ticket goes";
  EXPECT_EQ(counts->evicted(), 1u);

  // Sources now hold two, one, one: the two-place source gives way again; then ties go to
  // the oldest waiter, and the newcomer (no hook: not evictable) stays.
  ConnectionTicket eighth = admitted(counts->admit("10.0.0.8"));
  EXPECT_EQ(evicted, (std::vector<int>{1, 2}));
  held[1] = ConnectionTicket();  // an evicted ticket gives back only its open place
  EXPECT_EQ(counts->handshaking(), 4u);
  EXPECT_EQ(counts->open(), 5u);

  // With nobody waiting, the bound refuses as before.
  held[3].waiting(false);
  EXPECT_EQ(refused(counts->admit("10.0.0.6")), Refusal::Handshaking);
  EXPECT_EQ(evicted, (std::vector<int>{1, 2}));
}

TEST(ConnectionLimitsTest, ASettledConnectionKeepsItsSourcePlaceButLeavesTheHandshakes) {
  auto counts = ConnectionCounts::create(ConnectionBounds{100, 2, 2});
  ConnectionTicket first_use = admitted(counts->admit("10.0.0.1"));
  first_use.settle();
  first_use.settle();
  EXPECT_EQ(counts->handshaking(), 0u);
  EXPECT_EQ(counts->handshaking_from("10.0.0.1"), 1u);
  ConnectionTicket second = admitted(counts->admit("10.0.0.1"));
  EXPECT_EQ(refused(counts->admit("10.0.0.1")), Refusal::Source);
  first_use = ConnectionTicket();
  EXPECT_EQ(counts->handshaking_from("10.0.0.1"), 1u);
  EXPECT_EQ(counts->open(), 1u);
}

}  // namespace
}  // namespace ov::admission
