/*
 * Queries the machine's IPv4 and hardware interface lists and checks their shape. Each broadcast
 * address shares its interface's network part, and each hardware entry is at most one kind, with a
 * 6-byte MAC when it is ethernet or wireless.
 */
#include "platform/interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ov::platform {
namespace {

// These run against the machine's real interfaces and only check what every Linux
// machine has: a loopback adapter with 127.0.0.1/8 and no broadcast address.

TEST(Ipv4InterfacesTest, ListsLoopbackWithoutBroadcast) {
  auto list = list_ipv4_interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().chain();
  const auto lo = std::ranges::find(*list, 0x7F000001u, &Ipv4Interface::address);
  ASSERT_NE(lo, list->end());
  EXPECT_FALSE(lo->name.empty());
  EXPECT_EQ(lo->netmask, 0xFF000000u);
  EXPECT_FALSE(lo->broadcast.has_value());
}

TEST(Ipv4InterfacesTest, BroadcastAddressesLieInTheirSubnet) {
  auto list = list_ipv4_interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().chain();
  for (const Ipv4Interface& entry : *list) {
    if (!entry.broadcast) continue;
    EXPECT_EQ(*entry.broadcast & entry.netmask, entry.address & entry.netmask) << entry.name;
  }
}

TEST(HardwareInterfacesTest, LoopbackIsFlaggedAndNotEthernet) {
  auto list = list_hardware_interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().chain();
  const auto lo = std::ranges::find_if(*list, [](const auto& e) { return e.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_FALSE(lo->ethernet);
  EXPECT_FALSE(lo->wireless);
  EXPECT_TRUE(lo->up);
  // all_of is also true for an empty range, so this holds whether loopback reports no MAC bytes or
  // all-zero ones.
  EXPECT_TRUE(std::ranges::all_of(lo->mac, [](std::uint8_t b) { return b == 0; }));
}

TEST(HardwareInterfacesTest, AdaptersHaveShapeOfTheirKind) {
  auto list = list_hardware_interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().chain();
  for (const HardwareInterface& entry : *list) {
    EXPECT_FALSE(entry.name.empty());
    EXPECT_FALSE(entry.ethernet && entry.wireless) << entry.name;
    EXPECT_FALSE(entry.ethernet && entry.loopback) << entry.name;
    if (entry.ethernet || entry.wireless) {
      EXPECT_EQ(entry.mac.size(), 6u) << entry.name;
    }
  }
}

}  // namespace
}  // namespace ov::platform
