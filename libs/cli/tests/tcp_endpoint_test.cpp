/*
 * Converts socket-address texts to Asio TCP endpoints and checks the resulting address and port,
 * or checks that conversion is refused.
 */
#include "cli/tcp_endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ov::cli {
namespace {

TEST(TcpEndpointTest, SocketAddressTextsBecomeEndpoints) {
  struct Row {
    std::string text;
    std::optional<std::string> address;
    std::uint16_t port = 0;
  };
  // Only literal addresses convert. Host names, ports above 65535, a bracketed IPv4 address, an
  // unbracketed IPv6 address and empty text all give nullopt; those rows leave port at 0, and it
  // is never checked.
  const Row rows[] = {
      {"0.0.0.0:42117", "0.0.0.0", 42117},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"[::]:42117", "::", 42117},
      {"[::1]:65535", "::1", 65535},
      {"[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1", 1},
      {"localhost:42117", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"[127.0.0.1]:1", std::nullopt},
      {"::1:42117", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto endpoint = tcp_endpoint(row.text);
    ASSERT_EQ(endpoint.has_value(), row.address.has_value()) << row.text;
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->address(), asio::ip::make_address(*row.address)) << row.text;
    EXPECT_EQ(endpoint->port(), row.port) << row.text;
  }
}

}  // namespace
}  // namespace ov::cli
