// Relay mode against the test gateway: registration, heartbeats, a ConnectRelay answered
// and bridged, the v2 handshake through the bridge, and reconnection on the host's
// schedule when the gateway goes away and comes back.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "controller/connect/hello_v2.h"
#include "crypto/credential.h"
#include "crypto/labels.h"
#include "crypto/x25519.h"
#include "log/testing.h"
#include "protocol/gateway_payloads.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/host_under_test.h"
#include "tests/support/test_gateway.h"
#include "transport/frame_io.h"

namespace ov::e2e {
namespace {

using testsupport::GatewayRecords;
using testsupport::HostSetup;
using testsupport::HostUnderTest;
using testsupport::TestGateway;

/// The controller's end of a bridge: BridgeAttach as role 1, the acknowledgement, then the
/// v2 handshake through the gateway with the bridge label.
asio::awaitable<Result<controller::SessionLink>> attach_and_handshake(std::uint16_t gateway_port,
                                                                      std::uint32_t session_id,
                                                                      std::string code,
                                                                      std::uint32_t device_id) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), gateway_port);
  auto [ec] = co_await socket.async_connect(at, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(Error(ec.message()));
  const protocol::BridgeAttach attach{session_id, protocol::kBridgeRoleController, {}};
  const protocol::Frame frame = protocol::make_frame(attach);
  if (auto written = co_await transport::write_frame(&socket, frame); !written) {
    co_return std::unexpected(Error::from(written.error()));
  }
  // read_frame takes exactly the acknowledgement, so the handshake starts on a clean stream.
  auto ack = co_await transport::read_frame(&socket);
  if (!ack) co_return std::unexpected(Error::from(ack.error()));
  if (ack->frame_type != protocol::FrameType::BridgeAttachAck || ack->payload != Bytes{0}) {
    co_return std::unexpected(Error("bridge not attached"));
  }
  co_return co_await controller::hello_v2_client(
      std::move(socket), crypto::Secret32(crypto::key_from_text(code)), crypto::kBridgeV2Label,
      std::nullopt, device_id, handshake_timing());
}

HostSetup relay_setup(std::uint16_t gateway_port) {
  HostSetup setup;
  setup.relay = true;
  setup.gateway_port = gateway_port;
  return setup;
}

/// When each of the first `count` lines containing `fragment` was seen, polling the capture.
std::vector<std::chrono::steady_clock::time_point> line_times(const log::testing::Capture& log,
                                                              std::string_view fragment,
                                                              std::size_t count) {
  std::vector<std::chrono::steady_clock::time_point> seen;
  const auto limit = std::chrono::steady_clock::now() + 15s;
  while (seen.size() < count && std::chrono::steady_clock::now() < limit) {
    const auto texts = log.texts();
    const auto n = static_cast<std::size_t>(std::ranges::count_if(
        texts, [&](const std::string& t) { return t.find(fragment) != t.npos; }));
    while (seen.size() < n) seen.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(2ms);
  }
  return seen;
}

TEST(RelayE2eTest, RegistersBeatsBridgesAndReconnectsOnSchedule) {
  log::testing::Capture log("ov_host", spdlog::level::debug);
  rt::Runtime runtime({.worker_threads = 4});
  TestGateway gateway;
  const std::uint16_t gw = gateway.start();
  // The long wait far above the short one, so that telling them apart takes no tight timing.
  HostSetup setup = relay_setup(gw);
  setup.timing.reconnect_refused = 2s;
  HostUnderTest host(runtime, setup);
  const Bytes32 key = [&] {
    Bytes32 out{};
    std::ranges::copy(host.config().key.bytes(), out.begin());
    return out;
  }();

  // Register, then heartbeats: the first at once, then one per period.
  ASSERT_TRUE(gateway.wait_until(
      [](const GatewayRecords& r) { return !r.registers.empty() && r.heartbeats.size() >= 2; },
      kWait));
  {
    const auto reg = gateway.records().registers.front();
    EXPECT_EQ(reg.device_id, host.device_id());
    EXPECT_EQ(reg.token, key);
    EXPECT_EQ(reg.caps, 1);
    EXPECT_EQ(reg.listen_port, std::optional<std::uint16_t>(host.listen_port()));
    EXPECT_EQ(reg.name, "e2e-host");
  }
  EXPECT_TRUE(log.contains("设备 " + std::to_string(host.device_id()) +
                           "(e2e-host) 注册成功，服务器观测地址 Some(\"127.0.0.1\")，直连端口 " +
                           std::to_string(host.listen_port())));

  // A relayed connection request: ConnectAck, then the host's bridge connection.
  constexpr std::uint32_t kSession = 7001;
  const crypto::KeyPair controller_pair = crypto::generate_keypair();
  ASSERT_TRUE(gateway.send_connect_relay(kSession, controller_pair.public_key));
  ASSERT_TRUE(gateway.wait_until(
      [](const GatewayRecords& r) { return !r.connect_acks.empty() && !r.bridge_attaches.empty(); },
      kWait));
  {
    const auto rec = gateway.records();
    EXPECT_EQ(rec.connect_acks.front(), (protocol::ConnectAck{kSession, 0, std::nullopt}));
    EXPECT_EQ(rec.connect_ack_payloads.front().size(), 6u);
    EXPECT_EQ(rec.bridge_attaches.front(),
              (protocol::BridgeAttach{kSession, protocol::kBridgeRoleHost, key}));
  }

  auto link =
      runtime.block_on(attach_and_handshake(gw, kSession, host.access_code(), host.device_id()));
  ASSERT_TRUE(link) << link.error().chain();
  EXPECT_EQ(link->session_id(), kSession);
  auto echoed = runtime.block_on(echo(&*link, "through the bridge"));
  ASSERT_TRUE(echoed) << echoed.error().chain();
  EXPECT_EQ(*echoed, host_echo(host.device_id(), "through the bridge"));
  EXPECT_TRUE(link->granted_token().has_value());

  // The gateway goes away: the lost link is retried after the short wait, then the
  // refusals come 3 in a row at the short wait and then at the long one.
  gateway.stop();
  ASSERT_TRUE(log.wait_for("被控端与网关断开（", kWait));
  const std::string refused_info =
      "中继网关 127.0.0.1:" + std::to_string(gw) + " 未启动（连接被拒绝）";
  const std::string refused_debug =
      "中继网关 127.0.0.1:" + std::to_string(gw) + " 仍不可达，稍后重试";
  ASSERT_TRUE(log.wait_for(refused_info, kWait));
  const auto debug_times = line_times(log, refused_debug, 4);
  ASSERT_EQ(debug_times.size(), 4u);
  const auto& timing = host.config().timing;
  // Refusal 2 → 3 waited the short time, 3 → 4 and 4 → 5 the long one.
  EXPECT_LT(debug_times[1] - debug_times[0], timing.reconnect_refused / 2);
  EXPECT_GE(debug_times[2] - debug_times[1], timing.reconnect_refused - 50ms);
  EXPECT_GE(debug_times[3] - debug_times[2], timing.reconnect_refused - 50ms);
  EXPECT_EQ(count_containing(log, refused_info), 1u) << "one INFO line per series of refusals";

  // Back on the same port: the host registers again by itself.
  gateway.start(gw);
  ASSERT_TRUE(
      gateway.wait_until([](const GatewayRecords& r) { return r.registers.size() >= 2; }, kWait));
}

TEST(RelayE2eTest, RefusedRegistrationIsRetriedAfterTheShortWait) {
  log::testing::Capture log("ov_host", spdlog::level::info);
  rt::Runtime runtime({.worker_threads = 4});
  TestGateway gateway;
  gateway.set_register_reply(1, std::nullopt);
  const std::uint16_t gw = gateway.start();
  HostUnderTest host(runtime, relay_setup(gw));

  ASSERT_TRUE(
      gateway.wait_until([](const GatewayRecords& r) { return r.registers.size() >= 2; }, kWait));
  EXPECT_TRUE(log.contains("被控端与网关断开（注册被拒绝：status=1），3 秒后重连"));
  EXPECT_TRUE(gateway.records().heartbeats.empty());
  EXPECT_EQ(count_containing(log, "未启动（连接被拒绝）"), 0u);
}

}  // namespace
}  // namespace ov::e2e
