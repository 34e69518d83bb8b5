#include "discovery/targets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ov::discovery {
namespace {

using platform::Ipv4Interface;

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Every interface has the same name, so the cases depend only on address, netmask and optional
// broadcast.
Ipv4Interface iface(std::uint32_t address, std::uint32_t netmask,
                    std::optional<std::uint32_t> broadcast = std::nullopt) {
  return {"if", address, netmask, broadcast};
}

// Comparing texts makes a failed expectation print dotted quads rather than raw integers.
std::vector<std::string> texts(const std::vector<Ipv4Endpoint>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.to_string());
  return out;
}

struct Row {
  const char* what;
  std::vector<Ipv4Interface> interfaces;
  std::vector<std::string> expected;
};

TEST(DiscoveryTargetsTest, InterfaceListsGiveTheirBroadcastAddresses) {
  const std::uint32_t mask24 = ip(255, 255, 255, 0);
  const std::vector<Row> rows = {
      {"no interfaces", {}, {"255.255.255.255:9", "127.0.0.1:9"}},
      {"loopback and link-local add nothing",
       {iface(ip(127, 0, 0, 1), ip(255, 0, 0, 0)),
        iface(ip(127, 9, 9, 9), mask24, ip(127, 9, 9, 255)),
        iface(ip(169, 254, 7, 1), ip(255, 255, 0, 0), ip(169, 254, 255, 255))},
       {"255.255.255.255:9", "127.0.0.1:9"}},
      {"neighbours of the skipped ranges are kept",
       {iface(ip(126, 1, 1, 1), mask24), iface(ip(169, 253, 1, 1), mask24),
        iface(ip(169, 255, 1, 1), mask24)},
       {"255.255.255.255:9", "127.0.0.1:9", "126.1.1.255:9", "169.253.1.255:9", "169.255.1.255:9"}},
      {"reported broadcast wins over the computed one",
       {iface(ip(192, 168, 1, 20), mask24, ip(192, 168, 1, 127))},
       {"255.255.255.255:9", "127.0.0.1:9", "192.168.1.127:9"}},
      {"no broadcast: all host bits set",
       {iface(ip(10, 1, 2, 3), ip(255, 255, 0, 0)),
        iface(ip(172, 16, 5, 5), ip(255, 255, 255, 255))},
       {"255.255.255.255:9", "127.0.0.1:9", "10.1.255.255:9", "172.16.5.5:9"}},
      {"equal broadcasts are listed once, in first-seen order",
       {iface(ip(192, 168, 1, 20), mask24, ip(192, 168, 1, 255)), iface(ip(10, 0, 0, 2), mask24),
        iface(ip(192, 168, 1, 21), mask24), iface(ip(10, 0, 0, 3), mask24, ip(10, 0, 0, 255))},
       {"255.255.255.255:9", "127.0.0.1:9", "192.168.1.255:9", "10.0.0.255:9"}},
      {"a target equal to a fixed one is not repeated",
       {iface(ip(10, 0, 0, 1), 0), iface(ip(10, 0, 0, 2), mask24, ip(255, 255, 255, 255))},
       {"255.255.255.255:9", "127.0.0.1:9"}},
  };
  for (const Row& row : rows) {
    // `row.what` names the failing case in the message.
    EXPECT_EQ(texts(discovery_targets(9, row.interfaces)), row.expected) << row.what;
  }
}

TEST(DiscoveryTargetsTest, FailedListingGivesTheFixedTargets) {
  // A listing error is not passed on; only the two fixed targets remain.
  const Result<std::vector<Ipv4Interface>> failed = std::unexpected(Error("getifaddrs: boom"));
  EXPECT_EQ(texts(discovery_targets(43121, failed)),
            (std::vector<std::string>{"255.255.255.255:43121", "127.0.0.1:43121"}));
}

TEST(DiscoveryTargetsTest, MachineTargetsStartFixedAndShareThePort) {
  // This uses the machine's real interfaces, so only properties are checked, not exact content.
  const auto targets = discovery_targets(5000);
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[0], (Ipv4Endpoint{0xFFFFFFFF, 5000}));
  EXPECT_EQ(targets[1], (Ipv4Endpoint{0x7F000001, 5000}));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(targets[i].port, 5000) << i;
    if (i >= 2) {
      EXPECT_NE(targets[i].address >> 24, 127u) << i;  // only the fixed 127.0.0.1
    }
    // Compares every pair, so any repeated target anywhere in the list is caught.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(targets[i], targets[j]) << i << " " << j;
  }
}

TEST(Ipv4EndpointTest, ShowsDottedQuadAndPort) {
  // The hex bytes C0 A8 01 14 print as 192.168.1.20.
  EXPECT_EQ((Ipv4Endpoint{0xC0A80114, 43121}).to_string(), "192.168.1.20:43121");
  EXPECT_EQ((Ipv4Endpoint{0, 0}).to_string(), "0.0.0.0:0");
  EXPECT_EQ((Ipv4Endpoint{0xFFFFFFFF, 65535}).to_string(), "255.255.255.255:65535");
}

}  // namespace
}  // namespace ov::discovery
