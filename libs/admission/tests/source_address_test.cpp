/*
 * Checks, row by row, that a peer address maps to three nested groupings given as text. IPv4 peers
 * keep their full address, then their /24 and /16. IPv6 peers reduce to their /64, /48 and /32
 * prefixes. An IPv4-mapped IPv6 peer is grouped as its plain IPv4 address.
 */
#include "admission/source_address.h"

#include <gtest/gtest.h>

namespace ov::admission {
namespace {

TEST(SourceAddressTest, IPv4ByAddressSlash24AndSlash16IPv6BySlash64Slash48AndSlash32) {
  struct Row {
    const char* peer;
    const char* source;
    const char* site;
    const char* network;
  };
  const Row rows[] = {
      {"127.0.0.2", "127.0.0.2", "127.0.0.0/24", "127.0.0.0/16"},
      {"192.0.2.255", "192.0.2.255", "192.0.2.0/24", "192.0.0.0/16"},
      {"198.51.100.7", "198.51.100.7", "198.51.100.0/24", "198.51.0.0/16"},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.0/24", "192.0.0.0/16"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32"},
      {"2001:db8:1:ffff::1", "2001:db8:1:ffff::/64", "2001:db8:1::/48", "2001:db8::/32"},
      {"2001:db8:2:2::1", "2001:db8:2:2::/64", "2001:db8:2::/48", "2001:db8::/32"},
      {"2001:db9:ffff:2::1", "2001:db9:ffff:2::/64", "2001:db9:ffff::/48", "2001:db9::/32"},
      {"::1", "::/64", "::/48", "::/32"},
  };
  for (const Row& row : rows) {
    const asio::ip::address peer = asio::ip::make_address(row.peer);
    // Each failed expectation names the peer text, so the failing row can be found while the loop
    // checks the remaining rows.
    EXPECT_EQ(source_of(peer), row.source) << row.peer;
    EXPECT_EQ(site_of(peer), row.site) << row.peer;
    EXPECT_EQ(network_of(peer), row.network) << row.peer;
  }
}

}  // namespace
}  // namespace ov::admission
