/*
 * Drives a test gateway through raw peers across the whole bridge handshake. A controller's
 * ConnectReq is checked and relayed to the registered host as a ConnectRelay, and the host's
 * ConnectAck is passed back to the controller. Two further connections then each send a
 * BridgeAttach for that session: role 1 with the controller's token and role 2 with the host's
 * key. Once both sides are acknowledged with status 0, the gateway relays bytes between them until
 * the ends finish or one fails. The tests check the refusal statuses (1 for a bad token or role, 2
 * for no session or a timeout, 3 for a duplicate role), the log lines and the gateway's pending
 * table.
 */
#include "gateway/server/bridge/bridge_attach.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "gateway/tests/gateway_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"
#include "tests/support/netns_rerun.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::Frame;
using protocol::FrameType;
using testsupport::RawPeer;

// Reads the controller's frames up to the next ConnectAck and decodes its payload. Returns nullopt
// when no such frame comes or the payload does not decode, so an EXPECT_EQ against a concrete ack
// fails in either case.
std::optional<protocol::ConnectAck> connect_ack_of(RawPeer& controller) {
  auto frame = next_frame_of(controller, FrameType::ConnectAck);
  if (!frame) return std::nullopt;
  auto ack = protocol::ConnectAck::decode(frame->payload);
  if (!ack) return std::nullopt;
  return *ack;
}

/// Bridges here are not about silent devices: the hosts are never reaped.
GatewayOptions unreaped() {
  // A silence limit of an hour lies far beyond any test's run, so the registered host stays in the
  // directory throughout.
  GatewayOptions options;
  options.timing.silence_limit = std::chrono::hours(1);
  return options;
}

// Members are built in declaration order. Log capture therefore starts before the gateway, and
// device 7 ("bridged") is registered before the controller connects. Each test gets a fresh set.
class BridgeTest : public ::testing::Test {
 protected:
  log::testing::Capture log_{"ov_gateway"};
  GatewayUnderTest gateway_{unreaped()};
  std::unique_ptr<RawPeer> host_ = register_host(gateway_, 7, host_key(), "bridged");
  std::unique_ptr<RawPeer> controller_ = gateway_.connect();

  /// A session to device 7 with both bridge connections attached and acknowledged with 0:
  /// the controller's side, then the host's.
  std::pair<std::unique_ptr<RawPeer>, std::unique_ptr<RawPeer>> paired_bridge() {
    const std::uint32_t session = open_session(*controller_, *host_, 7);
    auto ctrl_bridge = gateway_.connect();
    EXPECT_TRUE(ctrl_bridge->send(attach_frame(session, 1, admin_token())));
    auto host_bridge = gateway_.connect();
    EXPECT_TRUE(host_bridge->send(attach_frame(session, 2, host_key())));
    // Statuses are read only after both attaches are sent. A side is answered once its peer
    // arrives or attach_wait runs out, so reading the first status earlier would wait out the
    // timeout and get 2.
    EXPECT_EQ(attach_status(*ctrl_bridge), 0);
    EXPECT_EQ(attach_status(*host_bridge), 0);
    return {std::move(ctrl_bridge), std::move(host_bridge)};
  }
};

// No session is made for a refused request, so the ack carries session 0: status 1 for a token
// that does not match, 2 for a device that is not registered. The two zero payloads of 67 and 69
// bytes fail as truncated and as too long, so a well-formed ConnectReq payload is 68 bytes.
TEST_F(BridgeTest, ConnectReqIsRefusedForAStrangerAndForAnAbsentDevice) {
  ASSERT_TRUE(controller_->send(connect_req_frame(7, admin_token("wrong"))));
  EXPECT_EQ(connect_ack_of(*controller_), (protocol::ConnectAck{0, 1, std::nullopt}));
  ASSERT_TRUE(controller_->send(connect_req_frame(8, admin_token())));
  EXPECT_EQ(connect_ack_of(*controller_), (protocol::ConnectAck{0, 2, std::nullopt}));
  EXPECT_TRUE(log_.contains("ConnectReq 目标 8 不在线"));
  ASSERT_TRUE(controller_->send(Frame{FrameType::ConnectReq, Bytes(67, 0)}));
  ASSERT_TRUE(log_.wait_for("ConnectReq 载荷解析失败: 载荷截断: raw", kWait));
  ASSERT_TRUE(controller_->send(Frame{FrameType::ConnectReq, Bytes(69, 0)}));
  ASSERT_TRUE(log_.wait_for("ConnectReq 载荷解析失败: 载荷非法: ConnectReq 载荷有多余字节", kWait));
}

// The relay to the host is a 36-byte payload whose session id starts at 1. The host's answer must
// reach the controller as the very bytes the host sent.
TEST_F(BridgeTest, TheHostsAnswerIsForwardedByteForByte) {
  ASSERT_TRUE(controller_->send(connect_req_frame(7, admin_token())));
  auto relay = next_frame_of(*host_, FrameType::ConnectRelay);
  ASSERT_TRUE(relay);
  ASSERT_EQ(relay->payload.size(), 36u);
  const auto decoded = protocol::ConnectRelay::decode(relay->payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->session_id, 1u) << "session ids count from 1";
  EXPECT_TRUE(log_.contains("会话 1 创建：1（用户 bootstrap-admin）→ 设备 7"));
  // Only the first three bytes are set and the rest are zero, which is enough to tell a present
  // key from an absent one.
  const Bytes32 key{9, 9, 9};
  const Bytes answer = protocol::ConnectAck{1, 0, key}.encode();
  ASSERT_TRUE(host_->send(Frame{FrameType::ConnectAck, answer}));
  auto forwarded = next_frame_of(*controller_, FrameType::ConnectAck);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->payload, answer);
  EXPECT_TRUE(log_.wait_for("会话 1 建立，开始桥接", kWait));
}

// The impostor is registered as device 8 with the same host key. Its ack for session 1 is logged
// as being for a missing session and changes nothing, because that session targets device 7.
TEST_F(BridgeTest, OnlyTheTargetDevicesConnectionMayAnswer) {
  auto impostor = register_host(gateway_, 8, host_key(), "impostor");
  ASSERT_TRUE(controller_->send(connect_req_frame(7, admin_token())));
  ASSERT_TRUE(next_frame_of(*host_, FrameType::ConnectRelay));
  ASSERT_TRUE(impostor->send(protocol::make_frame(protocol::ConnectAck{1, 3, std::nullopt})));
  ASSERT_TRUE(log_.wait_for("ConnectAck 对应会话 1 不存在", kWait));
  // The session stands: the genuine answer still goes through.
  ASSERT_TRUE(host_->send(protocol::make_frame(protocol::ConnectAck{1, 0, std::nullopt})));
  EXPECT_EQ(connect_ack_of(*controller_), (protocol::ConnectAck{1, 0, std::nullopt}));
}

// The refusal status 3 is forwarded unchanged and the session is removed. A later attach to
// session 1 therefore gets status 2 and is closed.
TEST_F(BridgeTest, ARefusingHostReleasesTheSession) {
  ASSERT_TRUE(controller_->send(connect_req_frame(7, admin_token())));
  ASSERT_TRUE(next_frame_of(*host_, FrameType::ConnectRelay));
  ASSERT_TRUE(host_->send(protocol::make_frame(protocol::ConnectAck{1, 3, std::nullopt})));
  EXPECT_EQ(connect_ack_of(*controller_), (protocol::ConnectAck{1, 3, std::nullopt}));
  EXPECT_TRUE(log_.wait_for("会话 1 被被控端拒绝（status=3），已移除", kWait));
  auto bridge = gateway_.connect();
  ASSERT_TRUE(bridge->send(attach_frame(1, 1, admin_token())));
  EXPECT_EQ(attach_status(*bridge), 2);
  EXPECT_TRUE(bridge->wait_closed(kWait));
}

// Half-close: once the controller's side stops sending, the gateway passes that end on to the host
// but keeps relaying host-to-controller. The bridge ends only when both directions have ended, and
// its log line then gives the bytes moved each way.
TEST_F(BridgeTest, PairedSidesAreAcknowledgedAndRelayedBothWaysToTheirEnds) {
  auto [ctrl_bridge, host_bridge] = paired_bridge();

  const Bytes up(100000, 'u');
  const Bytes down(30000, 'd');
  ASSERT_TRUE(ctrl_bridge->send_bytes(up));
  EXPECT_EQ(host_bridge->read_bytes(up.size(), kWait), up);
  // One side ends its sending: the other direction goes on.
  ctrl_bridge->shutdown_send();
  ASSERT_TRUE(host_bridge->send_bytes(down));
  EXPECT_EQ(ctrl_bridge->read_bytes(down.size(), kWait), down);
  EXPECT_TRUE(host_bridge->wait_closed(kWait)) << "the end of the controller's stream arrives";
  host_bridge->shutdown_send();
  EXPECT_TRUE(ctrl_bridge->wait_closed(kWait));
  EXPECT_TRUE(log_.wait_for("会话 1 桥接结束：主控→被控 100000B / 被控→主控 30000B", kWait));
}

TEST_F(BridgeTest, AResetSideEndsBothDirectionsEvenOneWaitingToWrite) {
  auto [ctrl_bridge, host_bridge] = paired_bridge();
  // paired_bridge checks with EXPECT, so the test stops here if pairing went wrong instead of
  // flooding an unpaired connection.
  ASSERT_FALSE(HasFailure());

  // The host sends more than the controller's buffers hold while the controller reads
  // nothing: that direction waits to write. Then the controller's connection is reset.
  std::jthread flood([&] { (void)host_bridge->send_bytes(Bytes(16 << 20, 'h')); });
  // Gives the flood time to fill the buffers toward the controller, so the gateway's relay in that
  // direction is blocked on a write when the reset comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // With l_onoff 1 and l_linger 0, close discards unsent data and sends a TCP reset instead of a
  // normal FIN.
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(ctrl_bridge->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ctrl_bridge->close();

  EXPECT_TRUE(host_bridge->wait_closed(kWait)) << "the host's side is closed too";
  // The error form of the end line is the prefix followed by an opening parenthesis. The normal
  // form uses a colon followed by byte counts, so only the first may appear here.
  EXPECT_TRUE(log_.wait_for("会话 1 桥接结束（", kWait));
  EXPECT_FALSE(log_.contains("会话 1 桥接结束：")) << "an error is no normal end";
}

// A role-2 attach with the admin token "guessed" gets status 1 and is closed. The failed attempt
// leaves the session open for the real host's bridge.
TEST_F(BridgeTest, AHostBridgeMustPresentTheKeyItsDeviceWasAdmittedWith) {
  const std::uint32_t session = open_session(*controller_, *host_, 7);
  auto forged = gateway_.connect();
  ASSERT_TRUE(forged->send(attach_frame(session, 2, admin_token("guessed"))));
  EXPECT_EQ(attach_status(*forged), 1);
  EXPECT_TRUE(forged->wait_closed(kWait));
  EXPECT_TRUE(log_.contains("会话 1 桥接附着 token 不匹配（role=2）"));
  // The genuine host's bridge is still taken.
  auto genuine = gateway_.connect();
  ASSERT_TRUE(genuine->send(attach_frame(session, 2, host_key())));
  auto ctrl_bridge = gateway_.connect();
  ASSERT_TRUE(ctrl_bridge->send(attach_frame(session, 1, admin_token())));
  EXPECT_EQ(attach_status(*genuine), 0);
  EXPECT_EQ(attach_status(*ctrl_bridge), 0);
  EXPECT_FALSE(log_.contains("弱信号")) << "the pass phrase's own key";
}

// Roles 0 and 3 are treated like a wrong token, with status 1. An unknown session gets 2; with
// session 1, session + 5 is the 6 in the expected line.
TEST_F(BridgeTest, MalformedRolesAndMissingSessionsAreRefused) {
  const std::uint32_t session = open_session(*controller_, *host_, 7);
  struct Row {
    const char* what;
    Frame frame;
    int status;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"short", Frame{FrameType::BridgeAttach, Bytes(4, 0)}, 1,
       "BridgeAttach 载荷解析失败: 载荷截断: u8"},
      {"long", Frame{FrameType::BridgeAttach, Bytes(38, 0)}, 1,
       "BridgeAttach 载荷解析失败: 载荷非法: BridgeAttach 载荷有多余字节"},
      {"role 0", attach_frame(session, 0, admin_token()), 1, "桥接附着 token 不匹配（role=0）"},
      {"role 3", attach_frame(session, 3, admin_token()), 1, "桥接附着 token 不匹配（role=3）"},
      {"stranger", attach_frame(session, 1, admin_token("x")), 1,
       "桥接附着 token 不匹配（role=1）"},
      {"no session", attach_frame(session + 5, 1, admin_token()), 2, "会话 6 不存在，拒绝附着"},
  };
  // Each from an address of its own: one address gets a line of a kind every few seconds.
  int address = 10;
  for (const Row& row : rows) {
    auto bridge = connect_from(gateway_, fmt::format("127.0.0.{}", ++address));
    ASSERT_TRUE(bridge->send(row.frame)) << row.what;
    EXPECT_EQ(attach_status(*bridge), row.status) << row.what;
    EXPECT_TRUE(bridge->wait_closed(kWait)) << row.what;
    EXPECT_TRUE(log_.contains(row.line)) << row.what;
  }
}

TEST_F(BridgeTest, ASecondAttachOfARoleIsRefusedAndTheFirstStillPairs) {
  GatewayOptions options;
  // A five-second attach_wait keeps the first side waiting while the duplicate arrives and is
  // refused.
  options.timing.attach_wait = 5s;
  GatewayUnderTest gateway(options);
  auto host = register_host(gateway, 7);
  auto controller = gateway.connect();
  const std::uint32_t session = open_session(*controller, *host, 7);
  auto first = gateway.connect();
  ASSERT_TRUE(first->send(attach_frame(session, 1, admin_token())));
  // Waits until the gateway has actually recorded role 1 as pending. Otherwise the second attach
  // could race the first and the refusal could hit either one.
  ASSERT_TRUE(
      testsupport::eventually([&] { return gateway.state().pending.has_side(session, 1); }));
  auto second = gateway.connect();
  ASSERT_TRUE(second->send(attach_frame(session, 1, admin_token())));
  EXPECT_EQ(attach_status(*second), 3);
  EXPECT_TRUE(log_.wait_for("会话 1 角色 1 重复附着，拒绝", kWait));
  auto host_bridge = gateway.connect();
  ASSERT_TRUE(host_bridge->send(attach_frame(session, 2, host_key())));
  EXPECT_EQ(attach_status(*first), 0);
  EXPECT_EQ(attach_status(*host_bridge), 0);
}

// The lonely side waits at least fast_timing's attach_wait (with 50 ms of slack) and gets status
// 2. The session itself stays pending, so a fresh attach of the same role still pairs.
TEST_F(BridgeTest, ALonelySideGetsStatusTwoAndTheSessionWaitsForANewAttach) {
  const std::uint32_t session = open_session(*controller_, *host_, 7);
  auto lonely = gateway_.connect();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(lonely->send(attach_frame(session, 1, admin_token())));
  EXPECT_EQ(attach_status(*lonely), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, fast_timing().attach_wait - 50ms);
  EXPECT_TRUE(lonely->wait_closed(kWait));
  EXPECT_TRUE(log_.contains("会话 1 桥接附着超时（对端未到）"));
  EXPECT_EQ(gateway_.state().pending.size(), 1u);
  // A new attach of the same role is taken and pairs.
  auto again = gateway_.connect();
  ASSERT_TRUE(again->send(attach_frame(session, 1, admin_token())));
  auto host_bridge = gateway_.connect();
  ASSERT_TRUE(host_bridge->send(attach_frame(session, 2, host_key())));
  EXPECT_EQ(attach_status(*again), 0);
  EXPECT_EQ(attach_status(*host_bridge), 0);
}

TEST_F(BridgeTest, TheRequestersEndClosesAWaitingBridgeWithoutAnswer) {
  GatewayOptions options;
  // Twenty seconds keeps the attach timeout from answering first, so the waiting side's end can
  // only come from the controller's close.
  options.timing.attach_wait = 20s;
  GatewayUnderTest gateway(options);
  auto host = register_host(gateway, 7);
  auto controller = gateway.connect();
  const std::uint32_t session = open_session(*controller, *host, 7);
  auto waiting = gateway.connect();
  ASSERT_TRUE(waiting->send(attach_frame(session, 2, host_key())));
  ASSERT_TRUE(
      testsupport::eventually([&] { return gateway.state().pending.has_side(session, 2); }));
  controller->close();
  // -1 means the connection closed with no BridgeAttachAck. Closing the requester also drops the
  // pending session, so the late attach finds none and gets 2.
  EXPECT_EQ(attach_status(*waiting), -1) << "closed without a BridgeAttachAck";
  EXPECT_EQ(gateway.state().pending.size(), 0u);
  auto late = gateway.connect();
  ASSERT_TRUE(late->send(attach_frame(session, 1, admin_token())));
  EXPECT_EQ(attach_status(*late), 2);
}

TEST(BridgeKeepAliveTest, ABridgeWhosePeersHaveGoneEndsWithoutAByte) {
  // The loopback interface goes down to make both peers vanish without closing: only in a
  // network namespace of this test's own.
  if (!testsupport::in_netns_rerun()) return testsupport::rerun_in_private_netns();
  log::testing::Capture log("ov_gateway");
  GatewayOptions options = unreaped();
  // With idle 1 s, interval 1 s and 2 probes, the relay should end about 1 + 2 × 1 = 3 s after
  // traffic stops, well within the 20 s wait.
  options.timing.keep_alive = {.idle = 1s, .interval = 1s, .probes = 2};
  GatewayUnderTest gateway(options);
  auto host = register_host(gateway, 7);
  auto controller = gateway.connect();
  const std::uint32_t session = open_session(*controller, *host, 7);
  auto bridges = pair_bridge(gateway, session);

  ASSERT_EQ(std::system("ip link set lo down"), 0);
  // Unanswered probes end the relay: about idle + probes × interval later.
  const bool ended = log.wait_for(fmt::format("会话 {} 桥接结束（", session), 20s);
  // Loopback is brought back up before the result is judged, so the gateway's teardown runs on a
  // working interface even when the wait failed.
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  EXPECT_TRUE(ended) << "the bridge of two vanished peers is still up";
}

}  // namespace
}  // namespace ov::gateway
