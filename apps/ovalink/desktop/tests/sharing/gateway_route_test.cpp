/*
 * Checks the gateway helpers of sharing: resolve_gateway_addr turns user text into a socket
 * address or a user-facing error, probe_gateway opens a TCP connection to an address, and
 * route_label names the route shown to the user. Each test drives the coroutines to completion on
 * its own small runtime with block_on.
 */
#include "desktop/sharing/gateway_route.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <string>

#include "runtime/runtime.h"
#include "tests/support/ports.h"

namespace ov::desktop::sharing {
namespace {

TEST(GatewayRoute, TextsResolveOrFailWithTheirOwnMessage) {
  struct Row {
    std::string text;
    // Either outcome becomes one string, so a single EXPECT_EQ covers both the addresses and the
    // errors.
    std::string want;  ///< the address in text form, or the error
  };
  const Row rows[] = {
      {"  127.0.0.1:42117 ", "127.0.0.1:42117"},
      {"[::1]:42117", "[::1]:42117"},
      {"localhost:+80", "127.0.0.1:80"},
      {"[localhost]:7", "127.0.0.1:7"},
      {"::1:80", "[::1]:80"},
      {"", "网关地址为空"},
      {" \t ", "网关地址为空"},
      {"gateway.example", "网关地址非法：gateway.example"},
      {"10.0.0.5", "网关地址非法：10.0.0.5"},
      {":42117", "网关地址非法：:42117"},
      {" []:42117", "网关地址非法：[]:42117"},
      {"localhost:", "网关端口非法："},
      {"localhost:65536", "网关端口非法：65536"},
      {"localhost:-1", "网关端口非法：-1"},
      {"localhost:8 0", "网关端口非法：8 0"},
      {"localhost:++80", "网关端口非法：++80"},
  };
  rt::Runtime runtime(rt::RuntimeOptions{1, 1});
  for (const Row& row : rows) {
    const auto got = runtime.block_on(resolve_gateway_addr(row.text));
    // The input is printed in quotes so that a failing blank row can be told apart.
    EXPECT_EQ(got ? got->to_string() : got.error(), row.want) << "'" << row.text << "'";
  }
}

TEST(GatewayRoute, ProbeAcceptsAnyListenerAndNamesARefusal) {
  rt::Runtime runtime(rt::RuntimeOptions{1, 1});
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  // Port 0 lets the system pick one; the acceptor listens but never accepts, so the probe succeeds
  // on the connection alone.
  const auto open = host::SocketAddress::v4(127, 0, 0, 1, listener.local_endpoint().port());
  EXPECT_TRUE(runtime.block_on(probe_gateway(open)));

  // A free port has no listener, so the connection is refused and the error starts with the probed
  // address.
  const auto closed = host::SocketAddress::v4(127, 0, 0, 1, testsupport::free_tcp_port());
  const auto refused = runtime.block_on(probe_gateway(closed));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("网关 " + closed.to_string() + " 不可达："))
      << refused.error();
}

TEST(GatewayRoute, RouteLabels) {
  // No gateway means the direct route; a gateway gives the relay label with its address.
  EXPECT_EQ(route_label(std::nullopt), "直连（不检查网关）");
  EXPECT_EQ(route_label(host::SocketAddress::v4(10, 0, 0, 5, 42117)), "中继 10.0.0.5:42117");
}

}  // namespace
}  // namespace ov::desktop::sharing
