/*
 * Tests pick_primary_mac on adapter lists built by adapter(). It skips loopback adapters, adapters
 * that are down, and addresses shorter than six bytes or whose first six bytes are all zero. It
 * prefers the first ethernet or wireless adapter in list order and falls back to the first other
 * adapter. It keeps only the first six bytes of a longer address, and gives nullopt when no
 * adapter qualifies.
 */
#include "identity/primary_mac.h"

#include <gtest/gtest.h>

#include <vector>

namespace ov::identity {
namespace {

using platform::HardwareInterface;

// The defaults describe an adapter that is up, not loopback, and neither ethernet nor wireless.
HardwareInterface adapter(std::string name, std::vector<std::uint8_t> mac, bool ethernet = false,
                          bool wireless = false, bool up = true, bool loopback = false) {
  HardwareInterface a;
  a.name = std::move(name);
  a.mac = std::move(mac);
  a.ethernet = ethernet;
  a.wireless = wireless;
  a.up = up;
  a.loopback = loopback;
  return a;
}

TEST(PrimaryMacTest, PicksByTheAdapterRules) {
  const std::vector<std::uint8_t> m1{1, 2, 3, 4, 5, 6};
  const std::vector<std::uint8_t> m2{0x0A, 0, 0, 0, 0, 0x0B};
  // Eight bytes, longer than a MAC, to check that the result is cut to six bytes.
  const std::vector<std::uint8_t> m3{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22};
  struct Row {
    const char* name;
    std::vector<HardwareInterface> adapters;
    std::optional<MacAddress> expected;
  };
  // In the all-zero row, only a seventh byte is nonzero, so the zero check looks at the first six
  // bytes alone.
  const Row rows[] = {
      {"none", {}, std::nullopt},
      {"ethernet after other",
       {adapter("tun", m1), adapter("eth0", m2, true)},
       MacAddress{0x0A, 0, 0, 0, 0, 0x0B}},
      {"wireless counts",
       {adapter("x", m1), adapter("wlan0", m2, false, true)},
       MacAddress{0x0A, 0, 0, 0, 0, 0x0B}},
      {"first preferred wins",
       {adapter("wlan0", m1, false, true), adapter("eth0", m2, true)},
       MacAddress{1, 2, 3, 4, 5, 6}},
      {"first other when no preferred",
       {adapter("a", m1), adapter("b", m2)},
       MacAddress{1, 2, 3, 4, 5, 6}},
      {"loopback skipped", {adapter("lo", m1, true, false, true, true)}, std::nullopt},
      {"down skipped",
       {adapter("eth0", m1, true, false, false), adapter("b", m2)},
       MacAddress{0x0A, 0, 0, 0, 0, 0x0B}},
      {"short skipped",
       {adapter("eth0", {1, 2, 3, 4, 5}, true), adapter("b", m2)},
       MacAddress{0x0A, 0, 0, 0, 0, 0x0B}},
      {"all-zero skipped", {adapter("eth0", {0, 0, 0, 0, 0, 0, 7}, true)}, std::nullopt},
      {"only first six bytes",
       {adapter("ib0", m3, true)},
       MacAddress{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pick_primary_mac(row.adapters), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace ov::identity
