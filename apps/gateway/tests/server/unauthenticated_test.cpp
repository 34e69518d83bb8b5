// Connections that have not proved who they are: their place among the unauthenticated
// ones, in all and by source address, the first frame's limit and deadline that stay with
// them, their warnings, the bound of open connections and the accept loop's end.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gateway/server/frame_limits.h"
#include "gateway/server/gateway_server.h"
#include "gateway/tests/gateway_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"
#include "tests/support/process_usage.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::Frame;
using protocol::FrameType;
using testsupport::eventually;
using testsupport::RawPeer;

const Frame kHeartbeat{FrameType::Heartbeat, Bytes(4, 0)};

/// A ListDevices whose token names nobody: answered with an empty list, proves nothing.
Frame stranger_list() { return list_frame(Bytes32{}); }

/// Sends `frames` and waits for the answer to a stranger's list after them: by then the
/// gateway has dealt with all of them.
bool send_and_settle(RawPeer& peer, const std::vector<Frame>& frames) {
  for (const Frame& frame : frames) {
    if (!peer.send(frame)) return false;
  }
  return peer.send(stranger_list()) && next_frame_of(peer, FrameType::DeviceList).has_value();
}

/// Whether a Register on `peer` goes unanswered: the gateway closed it without reading.
bool register_unanswered(RawPeer& peer, std::uint32_t device_id) {
  (void)peer.send(register_frame(device_id, host_key()));
  return !next_frame_of(peer, FrameType::RegisterAck, 1000ms).has_value();
}

TEST(UnauthenticatedTest, AFirstFrameThatProvesNothingKeepsThePlaceAndTheFirstFramesLimit) {
  log::testing::Capture log("ov_gateway");
  GatewayOptions options;
  options.limits.unauthenticated = 2;
  options.timing.unauthenticated_wait = 30s;
  GatewayUnderTest gateway(options);
  // A Heartbeat first and a list with a stranger's token: still nobody.
  auto a = connect_from(gateway, "127.0.0.11");
  auto b = connect_from(gateway, "127.0.0.12");
  ASSERT_TRUE(send_and_settle(*a, {kHeartbeat}));
  ASSERT_TRUE(send_and_settle(*b, {kHeartbeat}));
  EXPECT_EQ(gateway.state().connections->unproven(), 2u);
  // A newcomer from another address takes the place of the one that has waited longest.
  auto newcomer = connect_from(gateway, "127.0.0.13");
  EXPECT_TRUE(a->wait_closed(kWait));
  ASSERT_TRUE(send_and_settle(*newcomer, {kHeartbeat}));
  EXPECT_EQ(gateway.state().connections->unproven(), 2u);

  // Nothing larger than the largest first frame is read from a connection that has proved
  // nothing: it is closed long before its time runs out.
  ASSERT_TRUE(newcomer->send_bytes(header_declaring(FrameType::Bridge, kMaxFirstFramePayload + 1)));
  EXPECT_TRUE(newcomer->wait_closed(kWait));

  // A valid token proves the connection: it leaves its place, and larger frames are read.
  ASSERT_TRUE(b->send(list_frame(admin_token())));
  ASSERT_TRUE(next_frame_of(*b, FrameType::DeviceList));
  ASSERT_TRUE(eventually([&] { return gateway.state().connections->unproven() == 0; }));
  Bytes big = header_declaring(FrameType::Bridge, kMaxFirstFramePayload + 1);
  big.resize(big.size() + kMaxFirstFramePayload + 1, 0);
  ASSERT_TRUE(b->send_bytes(big));
  ASSERT_TRUE(b->send(list_frame(admin_token())));
  EXPECT_TRUE(next_frame_of(*b, FrameType::DeviceList));
  auto host = register_host(gateway, 11);
  EXPECT_TRUE(gateway.state().devices.route(11));
}

TEST(UnauthenticatedTest, AConnectionThatNeverProvesItselfIsClosedWhenItsTimeRunsOut) {
  log::testing::Capture log("ov_gateway");
  GatewayUnderTest gateway;  // fast_timing: 1.5 s to prove itself
  const auto start = std::chrono::steady_clock::now();
  auto busy = gateway.connect();
  auto signed_in = gateway.connect();
  ASSERT_TRUE(signed_in->send(list_frame(admin_token())));
  ASSERT_TRUE(next_frame_of(*signed_in, FrameType::DeviceList));
  // Frames that prove nothing do not keep a connection open, however many it sends.
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < kWait) {
    closed = !busy->send(kHeartbeat) || busy->wait_closed(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, fast_timing().unauthenticated_wait - 50ms);
  EXPECT_TRUE(log.wait_for("未在 1.5 秒内完成认证，关闭", kWait));
  // The connection that proved itself is served on, past that time.
  std::this_thread::sleep_for(fast_timing().unauthenticated_wait);  // outlive the deadline
  ASSERT_TRUE(signed_in->send(list_frame(admin_token())));
  EXPECT_TRUE(next_frame_of(*signed_in, FrameType::DeviceList));
}

TEST(UnauthenticatedTest, OneAddressHoldsItsShareAndAnotherStillGetsIn) {
  log::testing::Capture log("ov_gateway");
  GatewayOptions options;
  options.limits.unauthenticated_per_source = 2;
  options.timing.unauthenticated_wait = 30s;
  GatewayUnderTest gateway(options);
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(connect_from(gateway, "127.0.0.3"));
  ASSERT_TRUE(
      eventually([&] { return gateway.state().connections->unproven_from("127.0.0.3") == 2; }));
  auto third = connect_from(gateway, "127.0.0.3");
  EXPECT_TRUE(register_unanswered(*third, 20));
  EXPECT_TRUE(log.wait_for("来自 127.0.0.3 的未认证连接已达上限 2，新连接直接关闭", kWait));
  // Another address gets in, and a connection that proved itself frees its address's place.
  auto other = connect_from(gateway, "127.0.0.4");
  ASSERT_TRUE(other->send(register_frame(21, host_key())));
  EXPECT_TRUE(next_frame_of(*other, FrameType::RegisterAck));
  ASSERT_TRUE(silent.front()->send(register_frame(22, host_key())));
  ASSERT_TRUE(next_frame_of(*silent.front(), FrameType::RegisterAck));
  auto next = connect_from(gateway, "127.0.0.3");
  ASSERT_TRUE(next->send(register_frame(23, host_key())));
  EXPECT_TRUE(next_frame_of(*next, FrameType::RegisterAck));
}

TEST(UnauthenticatedTest, WrongRoleWarningsOfStrangersAreThrottledPerKind) {
  log::testing::Capture log("ov_gateway");
  GatewayOptions options;
  options.timing.unauthenticated_wait = 30s;
  GatewayUnderTest gateway(options);
  constexpr int kStrangers = 40;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawPeer>> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    strangers.push_back(gateway.connect());
    ASSERT_TRUE(send_and_settle(*strangers.back(), {kHeartbeat}));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // One line a second of the kind, however many strangers send it.
  const std::size_t lines =
      testsupport::count_containing(log, "收到与角色不符的帧 Heartbeat，忽略");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2) << kStrangers << " sent";
  // Another kind is not held back by the first; a registered peer's warnings are all logged.
  auto host = register_host(gateway, 30);
  ASSERT_TRUE(
      send_and_settle(*host, {register_frame(31, host_key()), register_frame(32, host_key())}));
  EXPECT_EQ(testsupport::count_containing(log, "收到与角色不符的帧 Register，忽略"), 2u);
}

TEST(ConnectionBoundTest, AcceptingPausesWhileEveryConnectionItMayOpenIsOpen) {
  log::testing::Capture log("ov_gateway");
  GatewayOptions options;
  options.limits.connections = 3;
  GatewayUnderTest gateway(options);
  std::vector<std::unique_ptr<RawPeer>> hosts;
  for (std::uint32_t id = 1; id <= 3; ++id) hosts.push_back(register_host(gateway, id));
  // The fourth waits in the system's queue: not accepted, not closed.
  auto waiting = gateway.connect();
  ASSERT_TRUE(waiting->send(register_frame(4, host_key())));
  EXPECT_FALSE(next_frame_of(*waiting, FrameType::RegisterAck, 700ms));
  EXPECT_TRUE(log.wait_for("网关暂停接受新连接：已有 3 个连接", kWait));
  EXPECT_EQ(testsupport::count_containing(log, "网关暂停接受新连接"), 1u) << "one line a pause";
  // One leaves: the waiting one is taken and served.
  hosts.front()->close();
  EXPECT_TRUE(next_frame_of(*waiting, FrameType::RegisterAck));
  EXPECT_TRUE(log.wait_for("网关恢复接受新连接", kWait));
}

TEST(AcceptLoopTest, StoppingTheServerIsNoAcceptFailure) {
  log::testing::Capture log("ov_gateway");
  for (int round = 0; round < 5; ++round) {
    rt::Runtime runtime({.worker_threads = 2});
    auto listener = std::make_shared<asio::ip::tcp::acceptor>(
        runtime.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto state = std::make_shared<GatewayState>(gateway_setup(kTestPass, nullptr));
    auto task = runtime.spawn(accept_loop_task(listener, state));
    // Let the loop reach its accept, then stop it as the server's end does.
    RawPeer peer(listener->local_endpoint().port());
    ASSERT_TRUE(eventually([&] { return state->connections->open() == 1; }));
    task.abort();
    (void)runtime.block_on(task.join());
  }
  EXPECT_FALSE(log.contains("accept 失败")) << log.texts().front();
}

TEST(FrameMemoryTest, AHalfSentSignInHoldsLittleMoreThanWhatArrived) {
  GatewayOptions options;
  options.limits.unauthenticated_per_source = 1000;
  options.timing.unauthenticated_wait = 60s;
  GatewayUnderTest gateway(options);
  constexpr std::size_t kPeers = 100;
  constexpr std::size_t kSent = 64 * 1024;  // half of a sign-in with two full texts
  const std::size_t before = testsupport::heap_in_use();
  std::vector<std::unique_ptr<RawPeer>> peers;
  Bytes half = header_declaring(FrameType::LoginReq, kMaxLoginReqPayload);
  half.resize(half.size() + kSent, 'x');
  for (std::size_t i = 0; i < kPeers; ++i) {
    peers.push_back(gateway.connect());
    ASSERT_TRUE(peers.back()->send_bytes(half));
  }
  // Once the gateway holds every half, each may hold what arrived and one read step more,
  // not the doubled buffer a growing vector would take.
  std::size_t held = 0;
  EXPECT_TRUE(eventually([&] {
    held = testsupport::heap_in_use() - before;
    return held >= kPeers * kSent;
  }));
  std::this_thread::sleep_for(200ms);  // a straggler's next step would show here
  held = testsupport::heap_in_use() - before;
  EXPECT_LT(held / kPeers, 100u * 1024) << held / kPeers << " bytes a connection";
  peers.clear();
  EXPECT_TRUE(eventually([&] { return gateway.state().connections->open() == 0; }));
}

}  // namespace
}  // namespace ov::gateway
