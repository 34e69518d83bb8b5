// The host's signalling link in relay mode, against the test gateway (and a silent
// listener for the missing RegisterAck). Real host runs with shortened timers.
#include "host/gateway/gateway_signalling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "crypto/hash.h"
#include "crypto/kdf.h"
#include "crypto/labels.h"
#include "crypto/x25519.h"
#include "log/testing.h"
#include "protocol/frame_error.h"
#include "tests/support/host_under_test.h"
#include "tests/support/low_order_keys.h"
#include "tests/support/raw_peer.h"
#include "tests/support/test_gateway.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;
using testsupport::GatewayRecords;
using testsupport::HostSetup;
using testsupport::HostUnderTest;
using testsupport::TestGateway;

// Upper bound for every wait below; each wait returns as soon as its condition holds.
constexpr auto kWait = 10s;

// Builds a relay-mode HostSetup aimed at a local port. The legacy flag sets allow_legacy_relay,
// which makes the ConnectAck carry a public key.
HostSetup relay_to(std::uint16_t port, bool legacy = false) {
  HostSetup setup;
  setup.relay = true;
  setup.gateway_port = port;
  setup.allow_legacy_relay = legacy;
  return setup;
}

// Without legacy, the ack has only the session id and status 0, encoded in 6 bytes, and there is
// no legacy key. With legacy, a 32-byte public key is added (6 + 32 = 38 bytes). The test then
// recomputes the shared secret from the controller's side and derives it with the legacy label;
// the result must equal the host's session key.
TEST(ConnectRelayAnswerTest, LegacyRelayDerivesTheKeyTheControllerDerives) {
  const crypto::KeyPair controller = crypto::generate_keypair();
  const protocol::ConnectRelay relay{0x01020304, controller.public_key};

  const RelayAnswer plain = answer_connect_relay(relay, false);
  EXPECT_EQ(plain.ack, (protocol::ConnectAck{0x01020304, 0, std::nullopt}));
  EXPECT_EQ(plain.ack.encode().size(), 6u);
  EXPECT_FALSE(plain.legacy_key.has_value());

  const RelayAnswer legacy = answer_connect_relay(relay, true);
  ASSERT_TRUE(legacy.ack.pubkey.has_value());
  EXPECT_EQ(legacy.ack.encode().size(), 38u);
  ASSERT_TRUE(legacy.legacy_key.has_value());
  EXPECT_EQ(legacy.legacy_key->session_id, 0x01020304u);
  // x25519_shared can yield nothing, for example for a degenerate result, so the check comes
  // before use.
  const auto shared = crypto::x25519_shared(controller.secret.bytes(), *legacy.ack.pubkey);
  ASSERT_TRUE(shared);
  EXPECT_EQ(legacy.legacy_key->key, crypto::derive_key(shared->bytes(), crypto::kRelayLegacyLabel));
}

// Even with legacy allowed, every low-order controller key gets the plain 6-byte ack and no legacy
// key, because such points give no usable shared secret.
TEST(ConnectRelayAnswerTest, ALowOrderControllerKeyGetsNoLegacyKey) {
  // The zeros are what this system's controllers send: they handshake through the bridge.
  for (const auto& [name, key] : testsupport::low_order_keys()) {
    const RelayAnswer answer = answer_connect_relay(protocol::ConnectRelay{77, key}, true);
    EXPECT_EQ(answer.ack, (protocol::ConnectAck{77, 0, std::nullopt})) << name;
    EXPECT_EQ(answer.ack.encode().size(), 6u) << name;
    EXPECT_FALSE(answer.legacy_key.has_value()) << name;
  }
}

TEST(RegistrationLineTest, ObservedAddressInDebugNotation) {
  const struct {
    std::optional<std::string> text;
    std::string shown;
  } rows[] = {
      {std::nullopt, "None"},
      {"203.0.113.9:51000", "Some(\"203.0.113.9:51000\")"},
      {"a\"b\\c", "Some(\"a\\\"b\\\\c\")"},
      {"x\ny\r\t\x01", "Some(\"x\\ny\\r\\t\\u{1}\")"},
  };
  for (const auto& row : rows) EXPECT_EQ(debug_option_text(row.text), row.shown) << row.shown;
}

// Each mode gets a fresh runtime, gateway and host, so records from the first pass cannot satisfy
// the second. The first heartbeat shows registration is done. A ConnectRelay for session 55 then
// gets a ConnectAck of 6 or 38 bytes with status 0, a log line naming the handshake kind, and an
// attach on a separate bridge connection.
TEST(GatewaySignallingTest, ConnectRelayIsAnsweredWithSixOrThirtyEightBytes) {
  for (const bool legacy : {false, true}) {
    rt::Runtime runtime({.worker_threads = 2});
    log::testing::Capture log("ov_host", spdlog::level::info);
    TestGateway gateway;
    HostUnderTest host(runtime, relay_to(gateway.start(), legacy));
    ASSERT_TRUE(
        gateway.wait_until([](const GatewayRecords& r) { return !r.heartbeats.empty(); }, kWait));
    const crypto::KeyPair controller = crypto::generate_keypair();
    ASSERT_TRUE(gateway.send_connect_relay(55, controller.public_key));
    ASSERT_TRUE(gateway.wait_until(
        [](const GatewayRecords& r) { return !r.connect_ack_payloads.empty(); }, kWait));
    const auto rec = gateway.records();
    EXPECT_EQ(rec.connect_ack_payloads.front().size(), legacy ? 38u : 6u) << legacy;
    EXPECT_EQ(rec.connect_acks.front().session_id, 55u);
    EXPECT_EQ(rec.connect_acks.front().status, 0);
    EXPECT_TRUE(log.wait_for(std::string("会话 55 协商完成（网关中继，") +
                                 (legacy ? "legacy 纯 ECDH" : "v2 握手") +
                                 "），附着独立桥接连接...",
                             kWait));
    // The bridge task attaches on its own connection.
    EXPECT_TRUE(gateway.wait_until(
        [](const GatewayRecords& r) { return !r.bridge_attaches.empty(); }, kWait));
  }
}

// At most two bridges may be in setup at once. Because they wait 30 s for a partner, both slots
// stay taken for the whole test. Of five ConnectRelays, two get status 0 and three get status 3
// (BUSY), and the cap is logged. Only the counts are checked, not which sessions won.
TEST(GatewaySignallingTest, ConnectRelaysBeyondTheBridgesBeingSetUpAreAnsweredBusy) {
  rt::Runtime runtime({.worker_threads = 2});
  log::testing::Capture log("ov_host", spdlog::level::info);
  TestGateway gateway;
  HostSetup setup = relay_to(gateway.start());
  setup.relay_bridge_setups = 2;
  setup.timing.handshake = 30s;  // the bridges wait for a partner that never comes
  HostUnderTest host(runtime, setup);
  ASSERT_TRUE(
      gateway.wait_until([](const GatewayRecords& r) { return !r.heartbeats.empty(); }, kWait));
  const crypto::KeyPair controller = crypto::generate_keypair();
  for (std::uint32_t session = 1; session <= 5; ++session) {
    ASSERT_TRUE(gateway.send_connect_relay(session, controller.public_key));
  }
  ASSERT_TRUE(gateway.wait_until([](const GatewayRecords& r) { return r.connect_acks.size() == 5; },
                                 kWait));
  std::size_t accepted = 0;
  std::size_t busy = 0;
  for (const protocol::ConnectAck& ack : gateway.records().connect_acks) {
    accepted += ack.status == 0 ? 1 : 0;
    busy += ack.status == 3 ? 1 : 0;
  }
  EXPECT_EQ(accepted, 2u);
  EXPECT_EQ(busy, 3u);
  EXPECT_TRUE(log.wait_for("正在建立的桥接连接已达上限 2，已回复 BUSY", kWait));
  // Only the two taken open a bridge connection; the link itself stays up.
  ASSERT_TRUE(gateway.wait_until(
      [](const GatewayRecords& r) { return r.bridge_attaches.size() == 2; }, kWait));
  // Waits a full second to show no third attach appears; EXPECT_FALSE means the wait ran out.
  EXPECT_FALSE(gateway.wait_until(
      [](const GatewayRecords& r) { return r.bridge_attaches.size() > 2; }, 1000ms));
  // A single Register shows the signalling link never reconnected while refusing.
  EXPECT_EQ(gateway.records().registers.size(), 1u);
}

// The payload is one byte short (35) or one byte long (37) of what ConnectRelay decodes, giving a
// truncation or surplus-bytes error. Either one drops the signalling link: the log shows the frame
// error and a 3-second reconnect, the host registers again, and no ConnectAck is sent.
TEST(GatewaySignallingTest, MalformedConnectRelayEndsTheLinkWithoutAnAnswer) {
  const struct {
    std::size_t size;
    protocol::FrameError error;
  } rows[] = {
      {35, protocol::FrameError::truncated("raw")},
      {37, protocol::FrameError::bad_payload("ConnectRelay 载荷有多余字节")},
  };
  for (const auto& row : rows) {
    rt::Runtime runtime({.worker_threads = 2});
    log::testing::Capture log("ov_host", spdlog::level::info);
    TestGateway gateway;
    HostUnderTest host(runtime, relay_to(gateway.start()));
    ASSERT_TRUE(
        gateway.wait_until([](const GatewayRecords& r) { return !r.registers.empty(); }, kWait));
    // Only the payload length matters; the filler value 7 is arbitrary.
    ASSERT_TRUE(gateway.send_connect_relay(Bytes(row.size, 7)));
    EXPECT_TRUE(log.wait_for("被控端与网关断开（" + row.error.display() + "），3 秒后重连", kWait))
        << row.size;
    // The host registers again after the short wait.
    EXPECT_TRUE(
        gateway.wait_until([](const GatewayRecords& r) { return r.registers.size() >= 2; }, kWait))
        << row.size;
    EXPECT_TRUE(gateway.records().connect_ack_payloads.empty()) << row.size;
  }
}

// A Bridge frame on the signalling link and a RegisterAck after registration are each logged and
// dropped. Two further heartbeats, one Register and one control connection show the same link
// stayed up.
TEST(GatewaySignallingTest, StrayFramesAreLoggedAndTheLinkStaysUp) {
  rt::Runtime runtime({.worker_threads = 2});
  log::testing::Capture log("ov_host", spdlog::level::info);
  TestGateway gateway;
  HostUnderTest host(runtime, relay_to(gateway.start()));
  ASSERT_TRUE(
      gateway.wait_until([](const GatewayRecords& r) { return !r.heartbeats.empty(); }, kWait));
  ASSERT_TRUE(gateway.send_control_frame(protocol::FrameType::Bridge, Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(gateway.send_control_frame(protocol::FrameType::RegisterAck,
                                         protocol::RegisterAck{0, std::nullopt}.encode()));
  EXPECT_TRUE(log.wait_for("信令连接收到 Bridge 帧（应走独立桥接连接），丢弃", kWait));
  EXPECT_TRUE(log.wait_for("被控端收到未处理的帧类型 RegisterAck，忽略", kWait));
  // Still the same link: more heartbeats, no new registration.
  const std::size_t beats = gateway.records().heartbeats.size();
  ASSERT_TRUE(gateway.wait_until(
      [beats](const GatewayRecords& r) { return r.heartbeats.size() >= beats + 2; }, kWait));
  EXPECT_EQ(gateway.records().registers.size(), 1u);
  EXPECT_EQ(gateway.records().control_connections, 1u);
}

// The heartbeat carries Unix time in seconds. The first value must lie between the whole second
// before the host started and the second at the check.
TEST(GatewaySignallingTest, FirstHeartbeatAtOnceThenEveryPeriodWithUnixTime) {
  rt::Runtime runtime({.worker_threads = 2});
  TestGateway gateway;
  const auto before = std::chrono::system_clock::now();
  HostUnderTest host(runtime, relay_to(gateway.start()));
  ASSERT_TRUE(
      gateway.wait_until([](const GatewayRecords& r) { return r.heartbeats.size() >= 3; }, kWait));
  // Truncates to whole seconds since the epoch, so a heartbeat sent within the same second as
  // before still passes the lower bound.
  const auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const auto first = gateway.records().heartbeats.front();
  EXPECT_GE(static_cast<long long>(first), seconds(before));
  EXPECT_LE(static_cast<long long>(first), seconds(std::chrono::system_clock::now()));
}

// RawListener accepts but never answers. With register_ack cut to 300 ms, the host gives up with
// the elapsed-deadline error and, 3 seconds later, connects again, which the second accept sees.
TEST(GatewaySignallingTest, MissingRegisterAckTimesOutAndIsRetried) {
  rt::Runtime runtime({.worker_threads = 2});
  log::testing::Capture log("ov_host", spdlog::level::info);
  testsupport::RawListener silent;
  HostSetup setup = relay_to(silent.port());
  setup.timing.register_ack = 300ms;
  HostUnderTest host(runtime, setup);
  auto first = silent.accept(kWait);
  ASSERT_NE(first, nullptr);
  auto reg = first->read_frame(kWait);
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->frame_type, protocol::FrameType::Register);
  EXPECT_TRUE(log.wait_for("被控端与网关断开（deadline has elapsed），3 秒后重连", kWait));
  EXPECT_NE(silent.accept(kWait), nullptr) << "no second attempt";
}

// Without relay, even with a gateway port configured, the host logs that it does not check the
// gateway, with TCP port 0 because there is no listener, and never opens a control connection.
TEST(GatewaySignallingTest, DirectModeNeverContactsTheGateway) {
  rt::Runtime runtime({.worker_threads = 2});
  log::testing::Capture log("ov_host", spdlog::level::info);
  TestGateway gateway;
  HostSetup setup;
  setup.gateway_port = gateway.start();
  setup.listener = false;
  HostUnderTest host(runtime, setup);
  ASSERT_TRUE(log.wait_for("直连模式：不检查中继网关（本机 TCP 0 / UDP " +
                               std::to_string(host.discovery_port()) + " 监听中）",
                           kWait));
  EXPECT_EQ(gateway.records().control_connections, 0u);
}

TEST(GatewaySignallingTest, RegisterCarriesPortZeroWithoutAListener) {
  rt::Runtime runtime({.worker_threads = 2});
  TestGateway gateway;
  HostSetup setup = relay_to(gateway.start());
  setup.listener = false;
  HostUnderTest host(runtime, setup);
  ASSERT_TRUE(
      gateway.wait_until([](const GatewayRecords& r) { return !r.registers.empty(); }, kWait));
  // listen_port is optional; without a listener it is present and 0, not absent.
  EXPECT_EQ(gateway.records().registers.front().listen_port, std::optional<std::uint16_t>(0));
}

}  // namespace
}  // namespace ov::host
