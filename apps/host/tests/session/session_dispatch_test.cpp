/*
 * Drives dispatch_session_message against a HostState that holds one registered session. Payloads
 * are sealed with that session's key, and replies are read back from its link channel. Each test
 * checks four things: the returned result, the captured ov_host log lines, any reply, and the
 * session's presence. The cases are short or unknown-session payloads, echoed text, a closed link,
 * Bye, kinds only a host sends, and peer text that must be escaped and shortened before it is
 * logged.
 */
#include "host/session/session_dispatch.h"

#include <gtest/gtest.h>

#include "link/video_mailbox.h"
#include "log/testing.h"
#include "protocol/bridge.h"
#include "runtime/oneshot.h"
#include "runtime/unbounded_channel.h"
#include "session/sealing.h"
#include "session/session_message.h"

namespace ov::host {
namespace {

using session::SessionKey;
using session::SessionMessage;

// The id the fixture registers. Log lines print it in decimal: 0x80000007 = 2147483648 + 7 =
// 2147483655.
constexpr std::uint32_t kDispatchSessionId = 0x80000007;

/// A state with one registered session whose link channel the test reads.
struct OneSession {
  log::testing::Capture log{"ov_host"};
  // The 42 given here is the number the echo reply quotes, as "host-echo[42]: hi" in the text
  // test.
  std::shared_ptr<HostState> state = HostState::create(42, 5000, make_shared_flag(true));
  SessionKey key{crypto::Secret32(Bytes32{7, 7, 7}), kDispatchSessionId};
  rt::UnboundedChannel<protocol::Frame> link = rt::unbounded_channel<protocol::Frame>();
  // The receiving end of the session's revoke oneshot, which the Bye test reads after the state
  // has let go of the sender.
  RevokeReceiver revoke;

  OneSession() {
    auto signal = rt::oneshot<void>();
    revoke = std::move(signal.receiver);
    // The revoke sender is moved into the state, so the state alone decides whether it fires or is
    // dropped.
    state->register_session(kDispatchSessionId, key, link.sender, link::VideoMailbox(),
                            std::move(signal.sender));
  }
  [[nodiscard]] std::expected<void, protocol::FrameError> dispatch(const Bytes& payload) {
    // The fixture's own link sender is the reply path, so whatever dispatch answers lands on
    // link.receiver, where reply() looks.
    return dispatch_session_message(*state, payload, link.sender);
  }
  Bytes sealed(const SessionMessage& message) const {
    return session::seal_message(key, message).payload;
  }
  /// The next reply on the link, opened.
  std::optional<SessionMessage> reply() {
    // try_recv never waits, so nullopt means nothing was queued; the no-reply assertions rely on
    // that.
    auto frame = link.receiver.try_recv();
    if (!frame) return std::nullopt;
    auto opened = session::open_message(key, frame->payload);
    // A frame that fails to open and one that opens to no message both count as no reply.
    if (!opened || !opened->has_value()) return std::nullopt;
    return std::move(*opened);
  }
};

TEST(SessionDispatchTest, PayloadsShorterThanTheSessionIdAreAnError) {
  OneSession s;
  // Lengths 0 through 3 are all shorter than the 4-byte session id, and each must fail as
  // truncated before any key look-up.
  for (std::size_t n = 0; n < 4; ++n) {
    auto got = s.dispatch(Bytes(n));
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error(), protocol::FrameError::truncated("raw")) << n;
  }
  // Exactly 4 bytes reach the key look-up: an unknown session is a dropped frame.
  EXPECT_TRUE(s.dispatch(Bytes{1, 0, 0, 0}).has_value());
  EXPECT_TRUE(s.log.contains("Bridge 帧对应会话 1 无密钥，丢弃"));
  // For a known session, the 4 bytes fail to open.
  protocol::Bridge bare{kDispatchSessionId, {}};
  EXPECT_TRUE(s.dispatch(bare.encode()).has_value());
  // A failed open is only logged: dispatch still returns success, and the empty reply check shows
  // nothing was sent back.
  EXPECT_TRUE(s.log.contains("会话 2147483655 Bridge 解密失败："));
  EXPECT_FALSE(s.reply().has_value());
}

TEST(SessionDispatchTest, TextIsEchoedWithTheDeviceIdUnderTheSameKey) {
  OneSession s;
  ASSERT_TRUE(s.dispatch(s.sealed(SessionMessage::Text{"hi"})).has_value());
  auto reply = s.reply();
  ASSERT_TRUE(reply.has_value());
  // The reply opens under the same session key, and its text is the peer's text after the
  // "host-echo[42]: " prefix.
  EXPECT_EQ(*reply, SessionMessage(SessionMessage::Text{"host-echo[42]: hi"}));
  EXPECT_TRUE(s.log.contains("会话 2147483655 文本: hi"));
}

TEST(SessionDispatchTest, EchoOnAClosedLinkIsDroppedQuietly) {
  OneSession s;
  // Replacing the receiver drops the only reading end, so the echo's send fails, and dispatch must
  // still report success.
  s.link.receiver = rt::Receiver<protocol::Frame>();  // the writer is gone
  EXPECT_TRUE(s.dispatch(s.sealed(SessionMessage::Text{"late"})).has_value());
}

TEST(SessionDispatchTest, ByeRemovesTheSessionAndReleasesItsSignal) {
  OneSession s;
  ASSERT_TRUE(s.dispatch(s.sealed(SessionMessage::Bye{"user closed"})).has_value());
  // After Bye the id has no presence of any kind, and the revoke receiver reports Closed, not a
  // value, because the sender was dropped without firing.
  EXPECT_FALSE(s.state->presence(kDispatchSessionId).any());
  EXPECT_EQ(s.revoke.try_recv().error(), rt::RecvFailure::Closed);
  EXPECT_TRUE(s.log.contains("会话 2147483655 对端结束：user closed"));
  EXPECT_FALSE(s.reply().has_value());
}

TEST(SessionDispatchTest, KindsOnlyAHostSendsAreWarnedAndNotAnswered) {
  // Each name is the word the warning line is expected to quote for that kind.
  const std::vector<std::pair<SessionMessage, std::string>> rows = {
      {SessionMessage::Stats{}, "Stats"},
      {SessionMessage::Video{}, "Video"},
      {SessionMessage::SessionGrant{}, "SessionGrant"},
      {SessionMessage::SessionRevoked{"x"}, "SessionRevoked"},
  };
  for (const auto& [message, name] : rows) {
    // A fresh fixture per row keeps the log lines and replies of one kind from mixing with the
    // next.
    OneSession s;
    ASSERT_TRUE(s.dispatch(s.sealed(message)).has_value()) << name;
    EXPECT_TRUE(s.log.contains("会话 2147483655 收到主控端不应发送的 " + name + "，忽略")) << name;
    EXPECT_FALSE(s.reply().has_value()) << name;
    // The session stays fully registered: such a message is ignored, not treated as an ending.
    EXPECT_TRUE(s.state->presence(kDispatchSessionId).all_registered()) << name;
  }
}

TEST(SessionDispatchTest, PeerTextReachesTheLogEscapedAndCut) {
  // A newline and terminal escapes would forge a log line of the host's own.
  const std::string forged =
      "hi\n2026-01-01T00:00:00+00:00 info ov_host: 会话 1 握手完成\x1b[2J" + std::string(4000, 'z');
  const std::vector<std::pair<SessionMessage, std::string>> rows = {
      {SessionMessage::Text{forged}, "会话 2147483655 文本: "},
      {SessionMessage::Bye{forged}, "会话 2147483655 对端结束："},
  };
  for (const auto& [message, prefix] : rows) {
    OneSession s;
    ASSERT_TRUE(s.dispatch(s.sealed(message)).has_value()) << prefix;
    // The newline must appear as the two characters backslash and n, so the forged text stays
    // inside the peer's own line.
    ASSERT_TRUE(s.log.contains(prefix + "hi\\n2026")) << prefix;
    // Every captured line is checked, not only the matched one: no raw newline, no escape byte,
    // and under 600 bytes.
    for (const std::string& line : s.log.texts()) {
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      EXPECT_LT(line.size(), 600u) << prefix;
    }
  }
}

}  // namespace
}  // namespace ov::host
