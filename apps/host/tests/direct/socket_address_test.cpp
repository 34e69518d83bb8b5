/*
 * Checks that SocketAddress::parse accepts only a numeric IPv4 "ip:port" or bracketed IPv6
 * "[ip]:port" text, and that to_string and ip_text give the same text back. Names, missing or
 * signed ports, ports above 65535 and unbracketed IPv6 are refused.
 */
#include "host/direct/socket_address.h"

#include <gtest/gtest.h>

namespace ov::host {
namespace {

TEST(SocketAddressTest, ParsesAndPrintsBothFamilies) {
  struct Row {
    const char* text;
    SocketAddress::Family family;
    const char* ip;
    std::uint16_t port;
  };
  for (const Row& row : {Row{"127.0.0.1:42117", SocketAddress::Family::V4, "127.0.0.1", 42117},
                         Row{"0.0.0.0:0", SocketAddress::Family::V4, "0.0.0.0", 0},
                         Row{"[::1]:43120", SocketAddress::Family::V6, "::1", 43120},
                         Row{"[fe80::1:2]:65535", SocketAddress::Family::V6, "fe80::1:2", 65535}}) {
    auto parsed = SocketAddress::parse(row.text);
    ASSERT_TRUE(parsed) << row.text;
    EXPECT_EQ(parsed->family, row.family) << row.text;
    EXPECT_EQ(parsed->ip_text(), row.ip) << row.text;
    EXPECT_EQ(parsed->port, row.port) << row.text;
    // The round trip needs the printed form to equal the input exactly, so the IPv6 rows are
    // already in the short form the printer gives.
    EXPECT_EQ(parsed->to_string(), row.text) << row.text;
  }
  // The factory and the parser must build equal values.
  EXPECT_EQ(SocketAddress::v4(127, 0, 0, 1, 42117), *SocketAddress::parse("127.0.0.1:42117"));
}

TEST(SocketAddressTest, RefusesNamesAndBadPorts) {
  for (const char* text : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                           "127.0.0.1:+1", "127.0.0.1:1x", "::1:80", "[::1]", "[::1]80", ""}) {
    EXPECT_FALSE(SocketAddress::parse(text)) << text;
  }
}

}  // namespace
}  // namespace ov::host
