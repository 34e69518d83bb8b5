/*
 * Tests how gateway address text becomes a TCP endpoint, how routes are labelled, and the
 * connection probe. The resolver is injected, so a test can script its answers, count its calls,
 * and prove that literal addresses and malformed text never reach it.
 */
#include "desktop/peers/gateway_addr.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <string>

#include "apps/ovalink/desktop/tests/peers/one_shot_server.h"
#include "runtime/runtime.h"

namespace ov::desktop {
namespace {

using asio::ip::tcp;
using Resolved = std::expected<std::vector<tcp::endpoint>, std::string>;

class GatewayAddrTest : public ::testing::Test {
 protected:
  /// Resolves with the resolver given; counts its calls.
  std::expected<tcp::endpoint, std::string> resolve(
      std::string text, std::function<Resolved(const std::string&, std::uint16_t)> answer) {
    // Wraps the scripted answer so that every call is counted and the host it was asked for is
    // kept in last_host_.
    GatewayResolver resolver = [this, answer](const std::string& host, std::uint16_t port) {
      ++resolver_calls_;
      last_host_ = host;
      return answer(host, port);
    };
    return runtime_.block_on(resolve_gateway_addr(std::move(text), std::move(resolver)));
  }
  std::expected<tcp::endpoint, std::string> resolve_literal(std::string text) {
    // This resolver fails if it is ever asked. Together with resolver_calls_, it shows that the
    // text was handled as a literal or refused before any resolution.
    return resolve(std::move(text), [](const std::string&, std::uint16_t) -> Resolved {
      return std::unexpected("resolver must not run");
    });
  }

  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::atomic<int> resolver_calls_{0};
  std::string last_host_;
};

// Despite its name, this builds an endpoint from any address text, IPv6 included.
tcp::endpoint v4(const char* address, std::uint16_t port) {
  return {asio::ip::make_address(address), port};
}

TEST_F(GatewayAddrTest, LiteralsNeedNoResolution) {
  // Surrounding whitespace is trimmed, IPv6 literals come in brackets, and port 0 is accepted.
  EXPECT_EQ(resolve_literal("  127.0.0.1:42117  ").value(), v4("127.0.0.1", 42117));
  EXPECT_EQ(resolve_literal("[::1]:42117").value(), v4("::1", 42117));
  EXPECT_EQ(resolve_literal("\t10.0.0.5:0\n").value(), v4("10.0.0.5", 0));
  EXPECT_EQ(resolver_calls_, 0);
}

TEST_F(GatewayAddrTest, MalformedTextsAndTheirMessages) {
  struct Row {
    std::string text;
    std::string error;
  };
  // Blank text has its own message. Otherwise the trimmed text is quoted, and a port error quotes
  // only the port part as given, including spaces, signs and overflow.
  const Row rows[] = {
      {"", "网关地址为空"},
      {"   ", "网关地址为空"},
      {"gateway.example", "网关地址非法：gateway.example"},
      {" 10.0.0.5 ", "网关地址非法：10.0.0.5"},
      {":42117", "网关地址非法：:42117"},
      {"[]:42117", "网关地址非法：[]:42117"},
      {"10.0.0.5:", "网关端口非法："},
      {"10.0.0.5:65536", "网关端口非法：65536"},
      {"10.0.0.5:-1", "网关端口非法：-1"},
      {"10.0.0.5: 80", "网关端口非法： 80"},
      {"10.0.0.5:8o", "网关端口非法：8o"},
      {"10.0.0.5:++80", "网关端口非法：++80"},
      {"10.0.0.5:99999999999999999999", "网关端口非法：99999999999999999999"},
  };
  for (const auto& row : rows) {
    auto result = resolve_literal(row.text);
    ASSERT_FALSE(result.has_value()) << row.text;
    EXPECT_EQ(result.error(), row.error) << row.text;
  }
  EXPECT_EQ(resolver_calls_, 0);
}

TEST_F(GatewayAddrTest, NamesAreResolvedWithTheFirstIpv4Preferred) {
  auto both = [](const std::string&, std::uint16_t port) -> Resolved {
    return std::vector<tcp::endpoint>{v4("::1", port), v4("127.0.0.2", port),
                                      v4("127.0.0.3", port)};
  };
  // A single leading plus is accepted in the port, and the first IPv4 answer wins over an earlier
  // IPv6 one.
  EXPECT_EQ(resolve(" relay.test:+80 ", both).value(), v4("127.0.0.2", 80));
  EXPECT_EQ(last_host_, "relay.test");
  auto only_v6 = [](const std::string&, std::uint16_t port) -> Resolved {
    return std::vector<tcp::endpoint>{v4("::2", port), v4("::1", port)};
  };
  // Without any IPv4 answer the first answer is used, and the brackets are stripped from the name
  // passed to the resolver.
  EXPECT_EQ(resolve("[relay.test]:42117", only_v6).value(), v4("::2", 42117));
  EXPECT_EQ(last_host_, "relay.test");
  // Split at the last colon: an unbracketed IPv6 address with a port.
  EXPECT_EQ(resolve("::1:42117", only_v6).value(), v4("::2", 42117));
  EXPECT_EQ(last_host_, "::1");
}

TEST_F(GatewayAddrTest, ResolutionFailures) {
  auto failing = [](const std::string&, std::uint16_t) -> Resolved {
    return std::unexpected("Name or service not known");
  };
  // The message quotes the trimmed host and port and adds the resolver's error in parentheses. An
  // empty answer list gets the message without them.
  EXPECT_EQ(resolve(" relay.test:1 ", failing).error(),
            "网关域名无法解析：relay.test:1（Name or service not known）");
  auto empty = [](const std::string&, std::uint16_t) -> Resolved {
    return std::vector<tcp::endpoint>{};
  };
  EXPECT_EQ(resolve("relay.test:1", empty).error(), "网关域名无法解析：relay.test:1");
}

TEST_F(GatewayAddrTest, TheSystemResolverReadsNumericAndLocalNames) {
  // A space before the colon still resolves.
  auto numeric = runtime_.block_on(resolve_gateway_addr("127.0.0.1 :5"));
  EXPECT_EQ(numeric.value(), v4("127.0.0.1", 5));
  auto local = runtime_.block_on(resolve_gateway_addr("localhost:42117"));
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_TRUE(local->address().is_loopback());
  EXPECT_EQ(local->port(), 42117);
}

TEST_F(GatewayAddrTest, RouteLabels) {
  // No gateway means a direct route, and IPv6 endpoints are bracketed in the label.
  EXPECT_EQ(route_label(std::nullopt), "直连（不检查网关）");
  EXPECT_EQ(route_label(v4("10.0.0.5", 42117)), "中继 10.0.0.5:42117");
  EXPECT_EQ(route_label(v4("::1", 42117)), "中继 [::1]:42117");
}

TEST_F(GatewayAddrTest, ProbeOpensAndClosesAConnection) {
  std::uint16_t port = 0;
  {
    testing::OneShotServer server(std::nullopt);
    port = server.port();
    auto probed = runtime_.block_on(probe_gateway(v4("127.0.0.1", port)));
    EXPECT_TRUE(probed.has_value()) << probed.error();
  }
  // Nothing listens there any more.
  auto refused = runtime_.block_on(probe_gateway(v4("127.0.0.1", port)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fmt::format("网关 127.0.0.1:{} 不可达：Connection refused", port));
}

}  // namespace
}  // namespace ov::desktop
