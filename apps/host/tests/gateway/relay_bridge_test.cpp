// The host's end of a gateway bridge, against a scripted gateway on the test's thread.
#include "host/gateway/relay_bridge.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/compiler.h"
#include "crypto/credential.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "host/state/credentials.h"
#include "host/state/session_places.h"
#include "log/testing.h"
#include "protocol/frame_error.h"
#include "protocol/gateway_payloads.h"
#include "protocol/handshake_payloads.h"
#include "runtime/runtime.h"
#include "session/sealing.h"
#include "tests/support/raw_peer.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;
using testsupport::RawListener;
using testsupport::RawPeer;

// Upper bound for each accept, read and close wait.
constexpr auto kBridgeWait = 10s;
// Must match the device id in HostState and in DirectHello; it also shows in the echo text
// "host-echo[5]".
constexpr std::uint32_t kDevice = 5;
// The bridge's session id, sent in BridgeAttach and shown as 9001 in the expected log lines.
constexpr std::uint32_t kSession = 9001;
// Access code whose sha256 tests install as the long-term key so that a v1 hello verifies.
const char* const kHostCode = "HOST-ACCESS";

// Plays the gateway on the test's thread. start spawns relay_bridge_task against listener_ and
// takes its connection into gateway_. Tests then write and read frames there, and result joins the
// task. start may run several times in one test; each call replaces task_ and gateway_, and the
// tests join the previous task through result first.
class RelayBridgeTest : public ::testing::Test {
 protected:
  // A 500 ms handshake keeps the timeout tests short; require_v2 decides whether a v1 hello is
  // refused.
  HostConfig config(bool require_v2 = false) const {
    HostConfig c;
    c.name = "bridge-host";
    c.gateway = SocketAddress::v4(127, 0, 0, 1, listener_.port());
    c.allow_control = make_shared_flag(false);
    c.key = crypto::Secret32(crypto::key_from_text("HOST-KEY"));
    c.device_id = kDevice;
    c.require_v2 = require_v2;
    c.timing.handshake = 500ms;
    return c;
  }

  /// Starts the task and takes its connection: the BridgeAttach must be the first frame.
  void start(HostConfig c, std::optional<session::SessionKey> legacy = std::nullopt) {
    task_ = runtime_.spawn(relay_bridge_task(std::move(c), std::move(legacy), state_, kSession));
    gateway_ = listener_.accept(kBridgeWait);
    ASSERT_NE(gateway_, nullptr);
    auto attach = gateway_->read_frame(kBridgeWait);
    ASSERT_TRUE(attach.has_value());
    ASSERT_EQ(attach->frame_type, protocol::FrameType::BridgeAttach);
    // The attach must carry the session id, the host role and the key from the HOST-KEY text, the
    // same key placed in c.key.
    EXPECT_EQ(*protocol::BridgeAttach::decode(attach->payload),
              (protocol::BridgeAttach{kSession, protocol::kBridgeRoleHost,
                                      crypto::key_from_text("HOST-KEY")}));
  }
  // Status 0 accepts the attach; the rows below show that other statuses end the task.
  void acknowledge(std::uint8_t status = 0) {
    ASSERT_TRUE(gateway_->send(protocol::make_frame(protocol::BridgeAttachAck{status})));
  }
  /// Sends a v1 hello with the host's code through the bridge; the host's answer, if any.
  std::optional<protocol::Frame> v1_hello() {
    const crypto::KeyPair pair = crypto::generate_keypair();
    if (!gateway_->send(protocol::make_frame(
            protocol::DirectHello{kDevice, crypto::key_from_text(kHostCode), pair.public_key}))) {
      return std::nullopt;
    }
    return gateway_->read_frame(kBridgeWait);
  }
  /// The task's result ("" for success, else the error's text).
  std::string result() {
    // There are two layers: the join itself can fail, shown as "<not joined>", and then the task's
    // Result<void> is either success, shown as an empty string, or an error shown by its display
    // text.
    auto joined = runtime_.block_on(task_.join());
    if (!joined) return "<not joined>";
    return *joined ? std::string() : joined->error().display();
  }
  // The gateway address in the form the host puts into its log and error texts.
  std::string gateway_at() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

  log::testing::Capture log_{"ov_host", spdlog::level::info};
  rt::Runtime runtime_{{.worker_threads = 2}};
  RawListener listener_;
  std::shared_ptr<HostState> state_ = HostState::create(kDevice, 5000, make_shared_flag(false));
  rt::Task<Result<void>> task_;
  std::unique_ptr<RawPeer> gateway_;
};

// g++ 12 falsely reports the empty payloads of this table as read uninitialised.
OV_GCC12_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST_F(RelayBridgeTest, AnswersOtherThanAttachedEndTheTaskSilently) {
  // Each row is the gateway's answer to the attach. Status 3 is BUSY, 1 is PERM_DENIED and
  // anything else, such as 9, is UNKNOWN. An empty payload is truncated at its one status byte,
  // two bytes leave surplus, and another frame type is a mismatch. Each ends the task with that
  // text and closes the connection.
  const struct {
    protocol::Frame reply;
    std::string error;
  } rows[] = {
      {protocol::make_frame(protocol::BridgeAttachAck{3}), "桥接附着被拒：BUSY"},
      {protocol::make_frame(protocol::BridgeAttachAck{1}), "桥接附着被拒：PERM_DENIED"},
      {protocol::make_frame(protocol::BridgeAttachAck{9}), "桥接附着被拒：UNKNOWN"},
      {{protocol::FrameType::BridgeAttachAck, {}}, protocol::FrameError::truncated("u8").display()},
      {{protocol::FrameType::BridgeAttachAck, {0, 0}},
       protocol::FrameError::bad_payload("BridgeAttachAck 载荷有多余字节").display()},
      {protocol::make_frame(protocol::RegisterAck{0, std::nullopt}),
       "期望 BridgeAttachAck，收到 RegisterAck"},
  };
  for (const auto& row : rows) {
    start(config());
    ASSERT_TRUE(gateway_->send(row.reply));
    EXPECT_EQ(result(), row.error);
    EXPECT_TRUE(gateway_->wait_closed(kBridgeWait));
  }
  // Checked once after all rows: none of these endings writes a log line.
  EXPECT_TRUE(log_.texts().empty()) << "these endings log nothing";
}
OV_GCC12_FALSE_POSITIVE_END

TEST_F(RelayBridgeTest, NoAcknowledgementInTimeEndsTheTask) {
  // No BridgeAttachAck is sent, so the task ends with the elapsed-deadline error.
  start(config());
  EXPECT_EQ(result(), "deadline has elapsed");
}

// With require_v2 set, a v1 DirectHello gets a 6-byte DirectHelloAck with status 1 and no session
// id. The task's error names the gateway, and the same text is logged.
TEST_F(RelayBridgeTest, RequireV2RefusesAV1HelloThroughTheBridge) {
  start(config(/*require_v2=*/true));
  acknowledge();
  auto ack = v1_hello();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->frame_type, protocol::FrameType::DirectHelloAck);
  EXPECT_EQ(ack->payload, (Bytes{1, 0, 0, 0, 0, 0}));
  const std::string refusal = "P2 桥接拒绝（" + gateway_at() + "）：require_v2 拒绝 v1 帧";
  EXPECT_EQ(result(), refusal);
  EXPECT_TRUE(log_.contains(refusal));
}

TEST_F(RelayBridgeTest, V1HelloThroughTheBridgeIsAcceptedWithoutRequireV2) {
  // Installing sha256 of the code as the version 1 long-term key lets the hello's code verify.
  state_->set_long_term_key(crypto::sha256(crypto::key_from_text(kHostCode)), 1);
  start(config());
  acknowledge();
  auto ack = v1_hello();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->frame_type, protocol::FrameType::DirectHelloAck);
  // The 38-byte accept has status 0 at byte 0 and the session id at bytes 1 to 4.
  ASSERT_EQ(ack->payload.size(), 38u);
  EXPECT_EQ(ack->payload[0], 0);
  // Rebuilds the little-endian u32 from bytes 1 to 4, which must equal kSession.
  EXPECT_EQ(ack->payload[1] | ack->payload[2] << 8 | ack->payload[3] << 16 | ack->payload[4] << 24,
            static_cast<int>(kSession));
  // Closing the gateway side ends the task; its result does not matter here.
  gateway_->close();
  (void)result();
}

// A Bridge frame first would select legacy mode, but no legacy key was given, so the task refuses
// it, logs why and sends nothing. A Heartbeat first is not a handshake at all and ends the task
// with its own error.
TEST_F(RelayBridgeTest, FirstFramesThatAreNoHandshakeAreRefused) {
  start(config());
  acknowledge();
  ASSERT_TRUE(gateway_->send(protocol::Frame{protocol::FrameType::Bridge, Bytes{1, 2, 3, 4}}));
  EXPECT_EQ(result(), "P2 桥接：纯 ECDH legacy 未开启（需 --allow-legacy-relay）");
  EXPECT_TRUE(log_.contains("P2 桥接拒绝（" + gateway_at() +
                            "）：收到 Bridge 帧但未开启 --allow-legacy-relay"));
  EXPECT_FALSE(gateway_->read_frame(kBridgeWait).has_value()) << "nothing is sent";

  start(config());
  acknowledge();
  ASSERT_TRUE(gateway_->send(protocol::make_frame(protocol::Heartbeat{1})));
  EXPECT_EQ(result(), "P2 桥接首帧不是握手而是 Heartbeat（" + gateway_at() + "）");
}

// The listener is closed before the task starts, so the connect is refused. The task fails and
// logs exactly one line with the session id and the OS text for a refused connection.
TEST_F(RelayBridgeTest, UnreachableGatewayGivesExactlyOneWarning) {
  const HostConfig c = config();
  listener_.close();
  auto task = runtime_.spawn(relay_bridge_task(c, std::nullopt, state_, kSession));
  auto joined = runtime_.block_on(task.join());
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);
  EXPECT_EQ(log_.texts(), std::vector<std::string>{
                              "会话 9001 桥接连接建立失败：" +
                              std::make_error_code(std::errc::connection_refused).message()});
}

// With a legacy key, the first Bridge frame only selects the mode and registers the session's
// presence. A frame sealed for another session id is logged by that id and dropped without logging
// its content, while the own session's Text is echoed back sealed. A new long-term credential then
// revokes the session: SessionRevoked is sent, the connection closes, the task ends in success and
// presence is cleared.
TEST_F(RelayBridgeTest, LegacySessionDispatchesItsOwnFramesAndDeliversTheRevocation) {
  session::SessionKey key{crypto::Secret32(crypto::random_32()), kSession};
  // A copy kept because key is moved into start, yet the test must still seal and open frames.
  const session::SessionKey peer_key = key;
  start(config(), key);
  acknowledge();
  // The first Bridge frame only selects the legacy mode; it is not dispatched.
  ASSERT_TRUE(
      gateway_->send(session::seal_message(peer_key, session::SessionMessage::Text{"ignored"})));
  ASSERT_TRUE(
      log_.wait_for("会话 9001 桥接连接就绪（legacy 纯 ECDH，服务器零解析搬运）", kBridgeWait));
  EXPECT_TRUE(state_->presence(kSession).all_registered());

  // Another session's frame is dropped, the own one answered.
  const session::SessionKey other{crypto::Secret32(crypto::random_32()), kSession + 1};
  ASSERT_TRUE(
      gateway_->send(session::seal_message(other, session::SessionMessage::Text{"foreign"})));
  ASSERT_TRUE(gateway_->send(session::seal_message(peer_key, session::SessionMessage::Text{"hi"})));
  auto echo = gateway_->read_frame(kBridgeWait);
  ASSERT_TRUE(echo.has_value());
  auto opened = session::open_message(peer_key, echo->payload);
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ(std::get<session::SessionMessage::Text>((*opened)->value).text, "host-echo[5]: hi");
  EXPECT_TRUE(log_.contains("会话 9001 的桥接连接收到会话 9002 的 Bridge 帧，丢弃"));
  EXPECT_FALSE(log_.contains("foreign"));

  // A new long-term credential revokes it: SessionRevoked still reaches the peer.
  reload_credentials(*state_, crypto::sha256(crypto::key_from_text("NEW")), 2);
  auto revoked = gateway_->read_frame(kBridgeWait);
  ASSERT_TRUE(revoked.has_value());
  auto revoked_message = session::open_message(peer_key, revoked->payload);
  ASSERT_TRUE(revoked_message && revoked_message->has_value());
  EXPECT_TRUE(
      std::holds_alternative<session::SessionMessage::SessionRevoked>((*revoked_message)->value));
  EXPECT_TRUE(gateway_->wait_closed(kBridgeWait));
  // Ending by revocation counts as success, so the result is empty.
  EXPECT_EQ(result(), "");
  EXPECT_TRUE(log_.contains("会话 9001 被服务端撤销，关闭桥接连接"));
  EXPECT_TRUE(log_.contains("会话 9001 桥接连接结束（" + gateway_at() + "）"));
  EXPECT_FALSE(state_->presence(kSession).any());
}

// A Heartbeat on a legacy bridge is logged and ignored. Closing the gateway then ends the task
// with the early-eof read error, and presence is cleared.
TEST_F(RelayBridgeTest, LegacySessionEndsWithTheReadError) {
  session::SessionKey key{crypto::Secret32(crypto::random_32()), kSession};
  start(config(), key);
  acknowledge();
  // The payload content does not matter, since this first frame only selects legacy mode.
  ASSERT_TRUE(gateway_->send(protocol::Frame{protocol::FrameType::Bridge, Bytes{0}}));
  ASSERT_TRUE(log_.wait_for("桥接连接就绪", kBridgeWait));
  ASSERT_TRUE(gateway_->send(protocol::make_frame(protocol::Heartbeat{1})));
  ASSERT_TRUE(log_.wait_for("桥接连接收到未处理的帧类型 Heartbeat，忽略", kBridgeWait));
  gateway_->close();
  EXPECT_EQ(result(), "桥连接读帧失败: IO 错误: early eof");
  EXPECT_FALSE(state_->presence(kSession).any());
}

// Relayed sessions draw places from the same session_places pool as direct ones. Holding every
// place first makes the host full: a v1 hello gets the 6-byte refusal with a sessions-full error,
// and a legacy bridge closes unregistered and logs the cap. Freeing one place lets the next bridge
// become ready.
TEST_F(RelayBridgeTest, RelayedSessionsShareTheHostsBound) {
  state_->set_long_term_key(crypto::sha256(crypto::key_from_text(kHostCode)), 1);
  // Direct sessions hold every place.
  std::vector<SessionPlace> direct;
  while (auto place = state_->session_places().take()) direct.push_back(std::move(*place));

  // A v1 hello gets the short refusal, a legacy session is closed unregistered.
  start(config());
  acknowledge();
  auto ack = v1_hello();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->payload, (Bytes{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(result(), "直连 v1 握手被拒绝（" + gateway_at() + "）：会话已满");

  session::SessionKey key{crypto::Secret32(crypto::random_32()), kSession};
  start(config(), key);
  acknowledge();
  ASSERT_TRUE(gateway_->send(protocol::Frame{protocol::FrameType::Bridge, Bytes{0}}));
  EXPECT_EQ(result(), "P2 桥接拒绝（" + gateway_at() + "）：会话已满");
  EXPECT_TRUE(gateway_->wait_closed(kBridgeWait));
  EXPECT_FALSE(state_->presence(kSession).any());
  EXPECT_FALSE(log_.contains("桥接连接就绪"));
  EXPECT_TRUE(log_.contains(
      fmt::format("会话数已达上限 {}，拒绝 {} 的新会话", kMaxSessions, gateway_at())));

  // Once a direct session ends, the bridge gets its place.
  direct.pop_back();
  start(config(), key);
  acknowledge();
  ASSERT_TRUE(gateway_->send(protocol::Frame{protocol::FrameType::Bridge, Bytes{0}}));
  EXPECT_TRUE(log_.wait_for("会话 9001 桥接连接就绪", kBridgeWait));
  // The ready bridge holds the freed place, so every place is taken again.
  EXPECT_EQ(state_->session_places().taken(), kMaxSessions);
  gateway_->close();
  (void)result();
  // Once the task ends, its place goes back: kMaxSessions - 1 remain taken by the direct sessions
  // still held.
  EXPECT_EQ(state_->session_places().taken(), kMaxSessions - 1);
}

}  // namespace
}  // namespace ov::host
