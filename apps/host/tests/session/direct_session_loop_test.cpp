/*
 * Tests the loop that serves a direct session once the v2 handshake is done. with_session connects
 * a Peer, completes hello_v2 with the access code and takes the SessionGrant. It then runs a
 * script with the peer and its session key. The script sends raw frames or sealed messages and
 * reads the echoes. The checks cover ignored and malformed frames, frames sealed for another
 * session, end of stream, revocation with a backlog of replies, quieting of repeated warnings, and
 * closing a link whose outbound queue overflows.
 */
#include "host/session/direct_session_loop.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host/session/peer_warnings.h"
#include "host/state/credentials.h"
#include "host/tests/direct_peer.h"
#include "link/outbound.h"

namespace ov::host {
namespace {

using namespace testing;

// The session id the log checks expect for the first session on a fresh host; a second session
// gets this id plus 1.
constexpr std::uint32_t kLoopSessionId = 0x80000001;

/// Runs `script` on a fresh v2 session of `host`.
template <class Script>
void with_session(DirectHost& host, std::string& peer_address, Script script) {
  // The host, the address and the script are passed as parameters instead of being captured.
  // Parameters are copied into the coroutine frame, while captures stay in the lambda object,
  // which is a temporary that is destroyed once the call returns the awaitable.
  host.run([](DirectHost* host, std::string* peer_address, Script script) -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host->port());
    *peer_address = peer->address();
    V2Result got = co_await hello_v2(peer.get(), access_key());
    if (!got.key) {
      ADD_FAILURE() << "handshake failed";
      co_return;
    }
    // The grant that follows an access code.
    EXPECT_TRUE(grant_token(co_await peer->expect_message(*got.key)).has_value());
    co_await script(peer.get(), *got.key);
  }(&host, &peer_address, std::move(script)));
}

TEST(DirectSessionLoopTest, OtherFrameTypesAreIgnoredAndTheSessionGoesOn) {
  DirectHost host;
  std::string peer_address;
  with_session(host, peer_address, [&](Peer* peer, SessionKey key) -> asio::awaitable<void> {
    Frame heartbeat{FrameType::Heartbeat, Bytes(4)};
    // The session loop does not handle a Heartbeat, so it warns about it and carries on.
    co_await peer->send(std::move(heartbeat));
    SessionMessage hi = SessionMessage::Text{"still here"};
    co_await peer->send_message(key, hi);
    EXPECT_EQ(text_of(co_await peer->expect_message(key)), "host-echo[42]: still here");
  });
  EXPECT_TRUE(host.log().contains("直连会话收到未处理的帧类型 Heartbeat，忽略"));
}

TEST(DirectSessionLoopTest, BridgeFramesOfAnotherSessionAreDropped) {
  DirectHost host;
  std::string peer_address;
  with_session(host, peer_address, [&](Peer* peer, SessionKey key) -> asio::awaitable<void> {
    // Another live session on the same host: a link never acts for it, even with a frame
    // that opens under that session's key.
    auto other = co_await Peer::connect(host.port());
    V2Result second = co_await hello_v2(other.get(), access_key());
    if (!second.key) {
      ADD_FAILURE() << "second handshake failed";
      co_return;
    }
    SessionMessage bye = SessionMessage::Bye{"not yours"};
    // The message is sent on the first link but sealed under the second session's key. The first
    // link's loop drops it, and the second session is not ended by its Bye.
    co_await peer->send_message(*second.key, bye);
    SessionMessage hi = SessionMessage::Text{"mine"};
    co_await peer->send_message(key, hi);
    EXPECT_EQ(text_of(co_await peer->expect_message(key)), "host-echo[42]: mine");
    // The second session must still be fully registered.
    EXPECT_TRUE(host.state().presence(second.key->session_id).all_registered())
        << "the other session was not ended";
  });
  EXPECT_TRUE(host.log().contains(fmt::format("会话 {} 的链路收到会话 {} 的 Bridge 帧，丢弃",
                                              kLoopSessionId, kLoopSessionId + 1)));
  // The Bye's text is never logged as a peer ending a session.
  EXPECT_FALSE(host.log().contains("对端结束：not yours"));
}

TEST(DirectSessionLoopTest, DispatchFailuresAreLoggedAndTheSessionGoesOn) {
  DirectHost host;
  std::string peer_address;
  with_session(host, peer_address, [&](Peer* peer, SessionKey key) -> asio::awaitable<void> {
    // A 2-byte Bridge payload is too short to parse. The failure is logged and the loop keeps
    // reading.
    Frame too_short{FrameType::Bridge, Bytes{1, 2}};
    co_await peer->send(std::move(too_short));
    SessionMessage hi = SessionMessage::Text{"after"};
    co_await peer->send_message(key, hi);
    EXPECT_EQ(text_of(co_await peer->expect_message(key)), "host-echo[42]: after");
  });
  EXPECT_TRUE(host.log().contains("处理直连 Bridge 帧失败：载荷截断: raw"));
}

TEST(DirectSessionLoopTest, EndOfStreamEndsTheSessionWithAReadError) {
  DirectHost host;
  std::string peer_address;
  with_session(host, peer_address, [&](Peer* peer, SessionKey) -> asio::awaitable<void> {
    // Half-closing the send side makes the host read end of stream.
    peer->shutdown_send();
    EXPECT_TRUE(co_await peer->expect_closed());
  });
  EXPECT_TRUE(host.log().wait_for("直连会话结束：直连读帧失败: IO 错误: early eof", kPatience));
  EXPECT_TRUE(host.log().wait_for(
      fmt::format("直连 v2 会话 {} 结束（{}）", kLoopSessionId, peer_address), kPatience));
  // After the read error, the session id is removed from the state.
  EXPECT_FALSE(host.state().presence(kLoopSessionId).any());
}

TEST(DirectSessionLoopTest, RevokedSessionDeliversItsBacklogAndSessionRevokedBeforeClosing) {
  // Far more echo replies than the socket buffers hold are queued while the controller does
  // not read; the revocation must not cut them off, nor the SessionRevoked behind them.
  constexpr int kBig = 200;
  // 200 texts of 30000 bytes queue about 6 MB of echoes, far more than any socket buffer holds.
  const std::string big(30000, 'x');
  // Generous, so a slow (sanitized) reader cannot make the bound cut the backlog.
  DirectHost host(HostOptions{.writer_drain = 10s});
  std::unique_ptr<Peer> peer;
  std::optional<SessionKey> key;
  host.run([&]() -> asio::awaitable<void> {
    peer = co_await Peer::connect(host.port(), 4096);
    V2Result got = co_await hello_v2(peer.get(), access_key());
    if (!got.key) co_return;
    key = got.key;
    EXPECT_TRUE(grant_token(co_await peer->expect_message(*key)).has_value());
    for (int i = 0; i < kBig; ++i) {
      SessionMessage text = SessionMessage::Text{big};
      co_await peer->send_message(*key, text);
    }
    SessionMessage last = SessionMessage::Text{"last"};
    co_await peer->send_message(*key, last);
    // Logged once the frame before it has been dispatched, its echo queued.
    Frame marker{FrameType::Heartbeat, Bytes(4)};
    co_await peer->send(std::move(marker));
  }());
  ASSERT_TRUE(key.has_value()) << "handshake failed";
  // 200 echoes of 30 kB, each also logged: a loaded machine needs longer than usual.
  ASSERT_TRUE(host.log().wait_for("直连会话收到未处理的帧类型 Heartbeat", 4 * kPatience));

  // Changing the long-term code revokes the live session, as the SessionRevoked checked below
  // shows.
  const Bytes32 changed = crypto::sha256(ByteView(crypto::key_from_text("New234Code56")));
  ASSERT_TRUE(reload_credentials(host.state(), changed, 2));

  host.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBig; ++i) {
      auto echo = text_of(co_await peer->expect_message(*key));
      // Each echo is the text plus the 15-character prefix "host-echo[42]: ", so it is 30015 bytes
      // long.
      if (!echo || echo->size() != big.size() + 15) {
        ADD_FAILURE() << "echo " << i << " missing";
        co_return;
      }
    }
    EXPECT_EQ(text_of(co_await peer->expect_message(*key)), "host-echo[42]: last");
    // SessionRevoked must come after every queued echo, including the "last" one.
    auto revoked = co_await peer->expect_message(*key);
    const auto* message =
        revoked ? std::get_if<SessionMessage::SessionRevoked>(&revoked->value) : nullptr;
    EXPECT_NE(message, nullptr) << "SessionRevoked expected";
    if (message != nullptr) {
      EXPECT_EQ(message->reason, kRevokeReason);
    }
    EXPECT_TRUE(co_await peer->expect_closed());
    peer.reset();
  }());
  EXPECT_TRUE(
      host.log().wait_for(fmt::format("会话 {} 被服务端撤销（", kLoopSessionId), kPatience));
  // The session ended through revocation and not through a read error.
  EXPECT_FALSE(host.log().contains("直连会话结束"));
  EXPECT_FALSE(host.state().presence(kLoopSessionId).any());
}

TEST(DirectSessionLoopTest, RepeatedWarningsOfOnePeerGoQuietAfterTheFirstFew) {
  DirectHost host;
  std::string peer_address;
  with_session(host, peer_address, [&](Peer* peer, SessionKey key) -> asio::awaitable<void> {
    // 50 identical warnings, far more than the number of repeats that are logged.
    for (int i = 0; i < 50; ++i) {
      Frame heartbeat{FrameType::Heartbeat, Bytes(4)};
      co_await peer->send(std::move(heartbeat));
    }
    SessionMessage hi = SessionMessage::Text{"after"};
    co_await peer->send_message(key, hi);
    EXPECT_EQ(text_of(co_await peer->expect_message(key)), "host-echo[42]: after");
  });
  std::size_t warned = 0;
  for (const std::string& line : host.log().texts()) {
    if (line.contains("直连会话收到未处理的帧类型 Heartbeat，忽略")) ++warned;
  }
  EXPECT_EQ(warned, kPeerWarningRepeats + 1) << "the last one also says the kind goes quiet";
  // The summary line that announces the warnings will go quiet from here on.
  EXPECT_TRUE(host.log().contains("的同类警告已记录 4 次，此后不再记录"));
}

TEST(DirectSessionLoopTest, APeerThatStopsReadingIsClosedOnceItsRepliesOverflow) {
  // Echoes pile up while the controller reads nothing: past the outbound limit the link
  // is closed instead of the queue growing for ever.
  DirectHost host;
  // Each text is 60000 bytes, so a few of them already exceed the outbound limit.
  const std::string big(60000, 'x');
  bool closed = false;
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port(), 4096);
    V2Result got = co_await hello_v2(peer.get(), access_key());
    if (!got.key) {
      ADD_FAILURE() << "handshake failed";
      co_return;
    }
    // Three times the limit, should every buffer on the way be large.
    const std::size_t texts = 3 * link::kOutboundLimit / big.size();
    for (std::size_t i = 0; i < texts && !closed; ++i) {
      SessionMessage text = SessionMessage::Text{big};
      // try_send fails once the host has closed the link, and that stops the sending.
      closed = !co_await peer->try_send(session::seal_message(*got.key, text));
    }
  }());
  // The outbound-queue overflow must be logged. closed is printed to show whether the peer also
  // saw the close.
  EXPECT_TRUE(host.log().wait_for("出站队列超过", kPatience)) << closed;
}

}  // namespace
}  // namespace ov::host
