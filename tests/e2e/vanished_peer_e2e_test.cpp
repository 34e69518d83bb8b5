// A peer that vanishes without closing (a machine switched off, a link gone): the loopback
// interface of a network namespace of the test's own goes down, so every packet is dropped
// and no side hears an end. The host's and the controller's session sockets, direct and
// bridged, notice by their keep-alive (shortened here) and end the session as a closed link
// does; a quiet link whose peer is there is never ended by it.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include "controller/connect/dial.h"
#include "controller/connect/hello_v2.h"
#include "crypto/credential.h"
#include "crypto/labels.h"
#include "crypto/x25519.h"
#include "protocol/gateway_payloads.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/host_under_test.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/test_gateway.h"
#include "transport/frame_io.h"
#include "transport/keep_alive.h"

namespace ov::e2e {
namespace {

using testsupport::HostSetup;
using testsupport::HostUnderTest;

/// Probes after a second of silence, given up after two unanswered ones: 3 s in all.
constexpr transport::KeepAlive kQuick{.idle = 1s, .interval = 1s, .probes = 2};

/// The controller's end of a bridge over the test gateway, on the controller's own socket
/// set-up: BridgeAttach as role 1, the acknowledgement, then the v2 handshake.
asio::awaitable<Result<controller::SessionLink>> attach_bridge(std::uint16_t gateway_port,
                                                               std::uint32_t session_id,
                                                               std::string code,
                                                               std::uint32_t device_id) {
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), gateway_port);
  auto socket = co_await controller::connect_nodelay(at, kQuick);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  const protocol::Frame frame =
      protocol::make_frame(protocol::BridgeAttach{session_id, protocol::kBridgeRoleController, {}});
  if (auto written = co_await transport::write_frame(&*socket, frame); !written) {
    co_return std::unexpected(Error::from(written.error()));
  }
  auto ack = co_await transport::read_frame(&*socket);
  if (!ack) co_return std::unexpected(Error::from(ack.error()));
  if (ack->frame_type != protocol::FrameType::BridgeAttachAck || ack->payload != Bytes{0}) {
    co_return std::unexpected(Error("bridge not attached"));
  }
  co_return co_await controller::hello_v2_client(
      std::move(*socket), crypto::Secret32(crypto::key_from_text(code)), crypto::kBridgeV2Label,
      std::nullopt, device_id, handshake_timing());
}

/// Checks `link` to `host`: it stays up while quiet for several give-up times; then, with
/// every packet dropped, both sides end it well within the design's minute and a half.
void quiet_then_vanished(rt::Runtime& runtime, controller::SessionLink& link,
                         const HostUnderTest& host) {
  const std::uint32_t id = link.session_id();
  ASSERT_TRUE(eventually([&] { return host.state()->session_key(id).has_value(); }, kWait));

  auto quiet = runtime.block_on(next_message(&link, 4 * kQuick.give_up_after()));
  ASSERT_TRUE(quiet) << "a quiet link whose peer is there ended: " << quiet.error().chain();
  EXPECT_TRUE(host.state()->session_key(id).has_value()) << "the host ended a quiet session";

  ASSERT_EQ(std::system("ip link set lo down"), 0);
  const auto limit = 20 * kQuick.give_up_after();
  auto vanished = runtime.block_on(next_message(&link, limit));
  const bool host_ended = eventually([&] { return !host.state()->session_key(id); }, limit);
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  EXPECT_FALSE(vanished) << "the controller still waits on a link whose host is gone";
  EXPECT_TRUE(host_ended) << "the host still holds a session whose controller is gone";
}

TEST(VanishedPeerE2eTest, ADirectSessionStaysWhileQuietAndEndsOnBothSidesOnceItsPeerIsGone) {
  if (!testsupport::in_netns_rerun()) return testsupport::rerun_in_private_netns();
  rt::Runtime runtime({.worker_threads = 4});
  HostSetup setup;
  setup.timing.keep_alive = kQuick;
  HostUnderTest host(runtime, setup);
  auto link = runtime.block_on(controller::connect_direct(
      host.endpoint(), host.access_code(), host.device_id(), handshake_timing(), kQuick));
  ASSERT_TRUE(link) << link.error().chain();
  quiet_then_vanished(runtime, *link, host);
}

TEST(VanishedPeerE2eTest, ABridgedSessionStaysWhileQuietAndEndsOnBothSidesOnceItsPeerIsGone) {
  if (!testsupport::in_netns_rerun()) return testsupport::rerun_in_private_netns();
  rt::Runtime runtime({.worker_threads = 4});
  testsupport::TestGateway gateway;
  const std::uint16_t gateway_port = gateway.start();
  HostSetup setup;
  setup.relay = true;
  setup.gateway_port = gateway_port;
  setup.timing.keep_alive = kQuick;
  HostUnderTest host(runtime, setup);
  ASSERT_TRUE(gateway.wait_until(
      [](const testsupport::GatewayRecords& r) { return !r.registers.empty(); }, kWait));

  constexpr std::uint32_t kSession = 7101;
  ASSERT_TRUE(gateway.send_connect_relay(kSession, crypto::generate_keypair().public_key));
  ASSERT_TRUE(gateway.wait_until(
      [](const testsupport::GatewayRecords& r) { return !r.bridge_attaches.empty(); }, kWait));
  auto link =
      runtime.block_on(attach_bridge(gateway_port, kSession, host.access_code(), host.device_id()));
  ASSERT_TRUE(link) << link.error().chain();
  quiet_then_vanished(runtime, *link, host);
}

}  // namespace
}  // namespace ov::e2e
