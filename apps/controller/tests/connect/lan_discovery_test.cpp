/*
 * Tests LAN discovery and the direct dial that follows it. direct_endpoint pairs the address a
 * reply came from with the TCP port the device advertised. The full run starts a discovery
 * responder on a free UDP port and sends requests only to loopback. It checks that a wrong access
 * code finds nothing and the right one finds the device, then dials the found device and completes
 * the v2 handshake with a scripted host.
 */
#include "controller/connect/lan_discovery.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <string>

#include "controller/connect/dial.h"
#include "controller/tests/connected.h"
#include "controller/tests/scripted_host.h"
#include "crypto/credential.h"
#include "crypto/labels.h"
#include "discovery/serve.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "tests/support/ports.h"

namespace ov::controller {
namespace {

using testsupport::free_udp_port;

using namespace std::chrono_literals;
using scripted::HostPeer;
using scripted::kCode;
using scripted::kDevice;
using scripted::Listener;

constexpr std::uint32_t kLoopback = 0x7F000001;

TEST(LanDiscoveryTest, DirectEndpointIsTheReplySourceWithTheAdvertisedPort) {
  // 0xC0A80114 with port 50000 is the reply source, and 43120 is the advertised port. The expected
  // endpoint keeps the address and takes 43120.
  const DiscoveredDevice device{"书房电脑", {0xC0A80114, 50000}, 7, 43120, 0};
  const asio::ip::tcp::endpoint at = direct_endpoint(device);
  EXPECT_EQ(at.address().to_string(), "192.168.1.20");
  EXPECT_EQ(at.port(), 43120);
}

// Requests go to 127.0.0.1 only: nothing here broadcasts.
TEST(LanDiscoveryTest, FoundHostIsDialedAtItsDirectAddress) {
  // Capturing the log lets the test wait until the responder reports it is listening, instead of
  // racing its start.
  log::testing::Capture discovery_log("ov_session");
  rt::Runtime rt({.worker_threads = 2});
  Listener listener(rt.executor());
  const std::uint16_t port = free_udp_port();
  // The reply advertises the listener's TCP port, so direct_endpoint of the found device leads to
  // the listener.
  const protocol::DiscoverReply reply{kDevice, "书房电脑", listener.endpoint().port(), 3};
  const Bytes32 accepted = crypto::key_from_text(kCode);
  // The responder answers only requests whose key equals the one derived from kCode.
  rt::AbortOnDrop<std::error_code> responder(rt.spawn(discovery::serve_discovery(
      port, reply, [accepted](const Bytes32& key) { return key == accepted; })));
  ASSERT_TRUE(discovery_log.wait_for("发现服务监听 0.0.0.0:" + std::to_string(port), 5s));
  const std::vector<discovery::Ipv4Endpoint> targets{{kLoopback, port}};

  // A wrong code gets no answer within the wait of 300. The result is an empty list, not an error.
  auto wrong = rt.block_on(discover_devices("WRONG-CODE-0", 300, targets));
  ASSERT_TRUE(wrong) << wrong.error().chain();
  EXPECT_TRUE(wrong->empty());

  auto found = rt.block_on(discover_devices(kCode, 300, targets));
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(found->size(), 1u);
  const DiscoveredDevice& device = found->front();
  EXPECT_EQ(device.name, "书房电脑");
  EXPECT_EQ(device.device_id, kDevice);
  EXPECT_EQ(device.caps, 3);
  EXPECT_EQ(direct_endpoint(device), listener.endpoint());

  // This dials the discovered endpoint with no fingerprint, using the device id the reply carried.
  auto dial = rt.spawn(dial_direct(direct_endpoint(device), kCode, std::nullopt, device.device_id));
  HostPeer host(rt.block_on(listener.accept()));
  EXPECT_TRUE(rt.block_on(host.accept_v2(accepted, crypto::kDirectV2Label, 1)));
  auto link = rt.block_on(dial.join());
  ASSERT_TRUE(link);
  EXPECT_TRUE(*link) << link->error().chain();
  ASSERT_TRUE(host.hello);
  EXPECT_EQ(host.hello->target_id, kDevice);
}

}  // namespace
}  // namespace ov::controller
