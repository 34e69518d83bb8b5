// LAN discovery against a real host run. Requests go to 127.0.0.1 only: no broadcast
// leaves this machine.
#include <gtest/gtest.h>

#include "controller/connect/lan_discovery.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/host_under_test.h"

namespace ov::e2e {
namespace {

using testsupport::HostUnderTest;

constexpr std::uint64_t kCollectMs = 500;

asio::awaitable<discovery::DiscoveryResult> discover_at(std::string credential,
                                                        std::uint16_t port) {
  std::vector<discovery::Ipv4Endpoint> targets{{0x7F000001, port}};
  co_return co_await controller::discover_devices(std::move(credential), kCollectMs,
                                                  std::move(targets));
}

TEST(DiscoveryE2eTest, TheRightCodeFindsExactlyThisHostAndAWrongOneNothing) {
  rt::Runtime runtime({.worker_threads = 4});
  HostUnderTest host(runtime);

  auto found = runtime.block_on(discover_at(host.access_code(), host.discovery_port()));
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(found->size(), 1u);
  const auto& device = found->front();
  EXPECT_EQ(device.device_id, host.device_id());
  EXPECT_EQ(device.name, "e2e-host");
  EXPECT_EQ(device.direct_port, host.listen_port());
  EXPECT_EQ(device.caps, 1);
  EXPECT_EQ(controller::direct_endpoint(device), host.endpoint());

  auto wrong = runtime.block_on(discover_at("Wr0ng2345678", host.discovery_port()));
  ASSERT_TRUE(wrong) << wrong.error().chain();
  EXPECT_TRUE(wrong->empty());

  // A granted session token finds the host too, as it would open a session.
  auto link = runtime.block_on(dial(host.endpoint(), host.access_code(), host.device_id()));
  ASSERT_TRUE(link) << link.error().chain();
  ASSERT_TRUE(runtime.block_on(echo(&*link, "x")));
  auto by_token = runtime.block_on(discover_at(token_text(*link), host.discovery_port()));
  ASSERT_TRUE(by_token) << by_token.error().chain();
  ASSERT_EQ(by_token->size(), 1u);
  EXPECT_EQ(by_token->front().device_id, host.device_id());
}

}  // namespace
}  // namespace ov::e2e
