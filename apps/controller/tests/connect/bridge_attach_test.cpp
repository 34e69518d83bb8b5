/*
 * Tests for attaching to a host through a gateway. The test plays the gateway on one listener. It
 * reads ConnectReq on the control connection and answers ConnectAck. It then accepts a second,
 * bridge connection and reads BridgeAttach, answers BridgeAttachAck, and finally plays the host's
 * side of the v2 handshake on that bridge. The tests cover the success path and its logging, and
 * the error text of each refusal and timeout. They also check that the control connection is
 * closed once the attach ends, whether it succeeds or fails.
 */
#include "controller/connect/bridge_attach.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/tests/connected.h"
#include "controller/tests/scripted_host.h"
#include "crypto/credential.h"
#include "crypto/labels.h"
#include "log/testing.h"
#include "protocol/gateway_payloads.h"
#include "runtime/runtime.h"
#include "tests/support/log_count.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;
using protocol::Frame;
using protocol::FrameType;
using scripted::HostPeer;
using scripted::kCode;
using scripted::kDevice;
using scripted::Listener;

constexpr const char* kGatewayCredential = "gateway pass phrase";
// Session id the gateway hands out in ConnectAck; BridgeAttach must echo it.
constexpr std::uint32_t kBridgeSession = 4711;

Frame frame_of(FrameType type, Bytes payload) { return Frame{type, std::move(payload)}; }

// Builds a ConnectAck for kBridgeSession with the given status and an optional public key.
Frame connect_ack(std::uint8_t status, std::optional<Bytes32> pubkey = std::nullopt) {
  return protocol::make_frame(protocol::ConnectAck{kBridgeSession, status, pubkey});
}

/// A gateway played by the test: the control connection, then the bridge connection.
class BridgeAttachTest : public ::testing::Test {
 protected:
  // A 10 s handshake wait keeps slow test machines from failing; single tests shorten the other
  // waits.
  BridgeAttachTest() { timing_.handshake.answer_wait = 10s; }

  void start(std::string gateway_credential = kGatewayCredential,
             std::string host_credential = kCode) {
    // The task dials the listener for the control connection first, so the first accept gets it.
    task_ = rt_.spawn(bridge_attach(listener_.endpoint(), std::move(gateway_credential),
                                    std::move(host_credential), kDevice, timing_));
    control_ = std::make_unique<HostPeer>(rt_.block_on(listener_.accept()));
  }
  /// Reads ConnectReq from the control connection.
  std::optional<protocol::ConnectReq> read_request() {
    auto frame = rt_.block_on(control_->read());
    // A wrong frame type or a payload that does not decode both yield nullopt, so callers can
    // assert on it.
    if (!frame || frame->frame_type != FrameType::ConnectReq) return std::nullopt;
    auto request = protocol::ConnectReq::decode(frame->payload);
    if (!request) return std::nullopt;
    return *request;
  }
  /// Accepts the bridge connection and reads its BridgeAttach.
  std::optional<protocol::BridgeAttach> accept_bridge() {
    // The bridge connection is the second dial to the same listener, made after a ConnectAck with
    // status 0.
    bridge_ = std::make_unique<HostPeer>(rt_.block_on(listener_.accept()));
    auto frame = rt_.block_on(bridge_->read());
    if (!frame || frame->frame_type != FrameType::BridgeAttach) return std::nullopt;
    auto attach = protocol::BridgeAttach::decode(frame->payload);
    if (!attach) return std::nullopt;
    return *attach;
  }
  bool control_sends(Frame frame) { return rt_.block_on(control_->write(std::move(frame))); }
  bool bridge_sends(Frame frame) { return rt_.block_on(bridge_->write(std::move(frame))); }
  Result<SessionLink> finish() {
    auto joined = rt_.block_on(task_->join());
    // Turns a failed join into an error so the test's assertion on the link fails with a readable
    // text.
    if (!joined) return std::unexpected(Error("the attach task did not finish"));
    return std::move(*joined);
  }

  rt::Runtime rt_{{.worker_threads = 2}};
  Listener listener_{rt_.executor()};
  BridgeTiming timing_;
  // Replaced on each start(), so one test can run several attaches in sequence.
  std::optional<rt::Task<Result<SessionLink>>> task_;
  std::unique_ptr<HostPeer> control_;
  std::unique_ptr<HostPeer> bridge_;
};

TEST_F(BridgeAttachTest, SkipsFramesBeforeTheAckAttachesAndAuthenticatesThroughTheBridge) {
  log::testing::Capture log("ov_controller");
  start();
  const auto request = read_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->device_id, kDevice);
  // The gateway credential travels as key_from_text of its text, not as the text itself.
  EXPECT_EQ(request->token, crypto::key_from_text(kGatewayCredential));
  EXPECT_EQ(request->pubkey, Bytes32{});
  ASSERT_TRUE(control_sends(protocol::make_frame(protocol::Heartbeat{7})));
  // A Heartbeat built from raw bytes is skipped the same way. The log count below expects both
  // heartbeats.
  ASSERT_TRUE(control_sends(frame_of(FrameType::Heartbeat, {0, 0, 0, 8})));
  Bytes32 unused_key{};
  unused_key.fill(0x5a);
  // The ack carries a public key filled with 0x5a, and the attach goes ahead regardless.
  ASSERT_TRUE(control_sends(connect_ack(0, unused_key)));

  const auto attach = accept_bridge();
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->session_id, kBridgeSession);
  EXPECT_EQ(attach->role, protocol::kBridgeRoleController);
  // The bridge is attached with the same token as the connect request.
  EXPECT_EQ(attach->token, request->token);
  ASSERT_TRUE(bridge_sends(protocol::make_frame(protocol::BridgeAttachAck{0})));
  // The host credential goes to the handshake only, under the bridge's label.
  auto host_key =
      rt_.block_on(bridge_->accept_v2(crypto::key_from_text(kCode), crypto::kBridgeV2Label, 99));
  ASSERT_TRUE(host_key);

  auto link = finish();
  ASSERT_TRUE(link) << link.error().chain();
  EXPECT_EQ(link->session_id(), 99u);
  EXPECT_EQ(testsupport::count_containing(log, "等待 ConnectAck 期间收到 Heartbeat，跳过"), 2u);
  EXPECT_EQ(testsupport::count_containing(log, "会话 4711 已附着独立桥接连接，开始 v2 握手..."),
            1u);
  // The control connection is closed once the handshake is done; the link lives on the bridge.
  EXPECT_TRUE(rt_.block_on(control_->reads_eof()));
  ASSERT_TRUE(rt_.block_on(bridge_->send(*host_key, session::SessionMessage::Text{"hi"})));
  auto got = rt_.block_on(recv_message(&*link, 10s));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, session::SessionMessage(session::SessionMessage::Text{"hi"}));
}

struct Refusal {
  const char* name;
  // With a control answer, the attach stops before any bridge connection is made.
  std::optional<Frame> control_answer;  ///< nullopt: ConnectAck 0, then `bridge_answer`
  std::optional<Frame> bridge_answer;
  const char* error;
};

TEST_F(BridgeAttachTest, RefusalsEndTheAttachWithTheirOwnTexts) {
  const std::vector<Refusal> cases = {
      {"offline", connect_ack(2), std::nullopt, "连接被拒：OFFLINE"},
      {"status 9", connect_ack(9), std::nullopt, "连接被拒：UNKNOWN"},
      {"bridge frame first", std::nullopt, frame_of(FrameType::Bridge, Bytes(8, 0)),
       "期望 BridgeAttachAck，收到 Bridge"},
      {"empty ack", std::nullopt, frame_of(FrameType::BridgeAttachAck, {}), "载荷截断: u8"},
      {"long ack", std::nullopt, frame_of(FrameType::BridgeAttachAck, {0, 0}),
       "载荷非法: BridgeAttachAck 载荷有多余字节"},
      {"attach refused", std::nullopt, frame_of(FrameType::BridgeAttachAck, {1}),
       "桥接附着被拒：PERM_DENIED"},
  };
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    start();
    ASSERT_TRUE(read_request());
    if (refusal.control_answer) {
      ASSERT_TRUE(control_sends(*refusal.control_answer));
    } else {
      ASSERT_TRUE(control_sends(connect_ack(0)));
      ASSERT_TRUE(accept_bridge());
      ASSERT_TRUE(bridge_sends(*refusal.bridge_answer));
      // After a refused bridge answer the command closes the bridge connection.
      EXPECT_TRUE(rt_.block_on(bridge_->reads_eof()));
    }
    auto link = finish();
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().chain(), refusal.error);
    // The control connection is closed after a failed attach too.
    EXPECT_TRUE(rt_.block_on(control_->reads_eof()));
  }
}

TEST_F(BridgeAttachTest, SilentGatewayEndsEachWaitSayingWhichWaitRanOut) {
  // Settings on timing_ persist across the starts below: each phase keeps the earlier short waits
  // but answers in time for them.
  timing_.connect_ack_wait = 200ms;
  start();
  ASSERT_TRUE(read_request());
  auto link = finish();
  ASSERT_FALSE(link);
  // 200 ms is printed as 0.2 seconds in the gateway timeout text.
  EXPECT_EQ(link.error().chain(), "网关未在 0.2 秒内应答");

  timing_.attach_ack_wait = 300ms;
  start();
  ASSERT_TRUE(read_request());
  ASSERT_TRUE(control_sends(connect_ack(0)));
  ASSERT_TRUE(accept_bridge());
  link = finish();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().chain(), "网关未在 0.3 秒内应答");

  // Past the attach the host answers through the bridge: its silence is not the gateway's.
  timing_.handshake.answer_wait = 200ms;
  start();
  ASSERT_TRUE(read_request());
  ASSERT_TRUE(control_sends(connect_ack(0)));
  ASSERT_TRUE(accept_bridge());
  ASSERT_TRUE(bridge_sends(protocol::make_frame(protocol::BridgeAttachAck{0})));
  link = finish();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().chain(), "deadline has elapsed");
}

TEST_F(BridgeAttachTest, AHostRefusalIsTheHandshakesAndComesBeforeTheControlCloses) {
  // The command holds a wrong host credential, while the gateway credential is correct.
  start(kGatewayCredential, "not the access code");
  ASSERT_TRUE(read_request());
  ASSERT_TRUE(control_sends(connect_ack(0)));
  ASSERT_TRUE(accept_bridge());
  ASSERT_TRUE(bridge_sends(protocol::make_frame(protocol::BridgeAttachAck{0})));
  // The host checks the proof against its own code: the wrong one is refused.
  EXPECT_FALSE(
      rt_.block_on(bridge_->accept_v2(crypto::key_from_text(kCode), crypto::kBridgeV2Label, 5)));
  auto link = finish();
  ASSERT_FALSE(link);
  // The handshake's authentication error reaches the caller unchanged, and control is still
  // closed.
  EXPECT_TRUE(link.error().chain().starts_with("握手 v2 认证失败：")) << link.error().chain();
  EXPECT_TRUE(rt_.block_on(control_->reads_eof()));
}

}  // namespace
}  // namespace ov::controller
