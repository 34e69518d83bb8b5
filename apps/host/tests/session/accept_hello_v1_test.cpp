/*
 * Tests the host's version 1 direct handshake end to end. Each test runs a coroutine through
 * host.run with a Peer connected to host.port(). The peer performs hello_v1 with some credential,
 * and the test then checks the ack, the sealed messages that follow, the host's log lines and its
 * session-token count. An accepted handshake yields a session key that both ends use to seal
 * messages. Every refusal is the same short kRefusal ack, followed by a close, and the reason
 * appears only in the host's log.
 */
#include "host/session/accept_hello_v1.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host/state/credentials.h"
#include "host/tests/direct_peer.h"
#include "tests/support/low_order_keys.h"

namespace ov::host {
namespace {

using namespace testing;

// The one 6-byte ack that every refusal gets. It is compared byte for byte, so the peer learns
// nothing of the reason.
const Bytes kRefusal = {1, 0, 0, 0, 0, 0};

TEST(AcceptHelloV1Test, LongTermKeyGetsAckGrantAndSession) {
  DirectHost host;
  std::string peer_address;
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    peer_address = peer->address();
    V1Result got = co_await hello_v1(peer.get(), access_key());
    // An accepted ack is 38 bytes, against the 6 bytes of a refusal.
    EXPECT_EQ(got.ack_payload.size(), 38u);
    if (!got.key) {
      ADD_FAILURE() << "handshake refused";
      co_return;
    }
    // The first session on a fresh host gets kFirstDirectId.
    EXPECT_EQ(got.ack->session_id, kFirstDirectId);
    // The grant is sealed with the key both ends derived from the X25519 agreement alone.
    EXPECT_TRUE(grant_token(co_await peer->expect_message(*got.key)).has_value());
    SessionMessage hi = SessionMessage::Text{"v1"};
    co_await peer->send_message(*got.key, hi);
    // The host answers a Text message with a prefixed echo, which shows that both ends seal and
    // open with the same key.
    EXPECT_EQ(text_of(co_await peer->expect_message(*got.key)), "host-echo[42]: v1");
  }());
  EXPECT_TRUE(
      host.log().contains(fmt::format("直连 v1 握手（{}）：长久密码验证通过", peer_address)));
  EXPECT_TRUE(host.log().contains(
      fmt::format("直连 v1 会话 {} 握手完成（{}）", kFirstDirectId, peer_address)));
  EXPECT_TRUE(host.log().contains(
      fmt::format("直连会话 {} 已下发 session_token（{}）", kFirstDirectId, peer_address)));
  // The long-term key earns exactly one new session token, the one carried in the grant.
  EXPECT_EQ(host.state().session_token_count(), 1u);
  // The end line is waited for rather than checked at once, because the session ends only after
  // the peer is dropped at the end of the coroutine.
  EXPECT_TRUE(host.log().wait_for(
      fmt::format("直连 v1 会话 {} 结束（{}）", kFirstDirectId, peer_address), kPatience));
}

TEST(AcceptHelloV1Test, SessionTokenGetsNoNewGrant) {
  DirectHost host;
  // The token is issued before the login, so a count of 1 at the end means the login issued no
  // second token.
  const crypto::Secret32 token = host.state().issue_session_token();
  std::string peer_address;
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    peer_address = peer->address();
    V1Result got = co_await hello_v1(peer.get(), bytes_of(token));
    if (!got.key) {
      ADD_FAILURE() << "handshake refused";
      co_return;
    }
    SessionMessage hi = SessionMessage::Text{"token"};
    co_await peer->send_message(*got.key, hi);
    EXPECT_EQ(text_of(co_await peer->expect_message(*got.key)), "host-echo[42]: token");
  }());
  EXPECT_TRUE(host.log().contains(
      fmt::format("直连 v1 握手（{}）：免密会话验证通过（session 表命中）", peer_address)));
  // Still only the token issued before the login: presenting a session token adds none.
  EXPECT_EQ(host.state().session_token_count(), 1u);
}

TEST(AcceptHelloV1Test, MalformedHelloIsDroppedWithoutAnswer) {
  struct Row {
    std::size_t size;
    const char* error;
  };
  // Sizes 67 and 69 are one byte short of, and one byte past, the hello size the parser accepts,
  // which gives the truncation error and the extra-bytes error.
  const Row rows[] = {{67, "载荷截断: raw"}, {69, "载荷非法: DirectHello 载荷有多余字节"}};
  DirectHost host;
  for (const Row& row : rows) {
    host.run([&]() -> asio::awaitable<void> {
      auto peer = co_await Peer::connect(host.port());
      // The payload is all zero bytes of the row's size, so only its length matters.
      Frame hello{FrameType::DirectHello, Bytes(row.size)};
      co_await peer->send(std::move(hello));
      // The host closes the connection without sending any ack.
      EXPECT_TRUE(co_await peer->expect_closed()) << row.size;
    }());
    EXPECT_TRUE(host.log().wait_for(std::string("直连会话结束：") + row.error, kPatience))
        << row.size;
  }
}

TEST(AcceptHelloV1Test, RefusalsAreTheShortAckWhateverTheReason) {
  struct Row {
    const char* name;
    Bytes32 key;
    std::uint32_t target;
    std::string reason;  ///< {} is the peer address
    std::optional<Bytes32> pubkey = std::nullopt;
  };
  std::vector<Row> rows = {
      // The target is checked before the credential: the right key does not help.
      {"other device", access_key(), 43, "直连 v1 握手拒绝（{}）：target_id=43 非本机 42"},
      {"wrong key", crypto::key_from_text("not-the-code"), kDeviceId,
       "直连 v1 握手拒绝（{}）：凭据无效（长久/临时/session 均未命中）"},
  };
  // The right code with a key that makes the session key public: no token is issued.
  for (const auto& [name, pubkey] : testsupport::low_order_keys()) {
    // Each low-order public key is paired with the right code and target, so only the key causes
    // the refusal.
    rows.push_back({name, access_key(), kDeviceId,
                    "直连 v1 握手拒绝（{}）：controller 公钥为低阶点（共享密钥全零）", pubkey});
  }
  DirectHost host;
  for (const Row& row : rows) {
    std::string peer_address;
    host.run([&]() -> asio::awaitable<void> {
      auto peer = co_await Peer::connect(host.port());
      peer_address = peer->address();
      V1Result got = co_await hello_v1(peer.get(), row.key, row.target, row.pubkey);
      // Every row, whether it fails on the target, the credential or the key, gets identical
      // bytes.
      EXPECT_EQ(got.ack_payload, kRefusal) << row.name;
      EXPECT_TRUE(co_await peer->expect_closed()) << row.name;
    }());
    EXPECT_TRUE(host.log().wait_for(
        fmt::format("直连会话结束：直连 v1 握手被拒绝（{}）", peer_address), kPatience))
        << row.name;
    // fmt::runtime is needed because the row's reason is not a compile-time format string.
    EXPECT_TRUE(host.log().contains(fmt::format(fmt::runtime(row.reason), peer_address)))
        << row.name;
  }
  // No refusal issued a token, including the ones that used the right code.
  EXPECT_EQ(host.state().session_token_count(), 0u);
}

TEST(AcceptHelloV1Test, ChangedLongTermCodeTakesEffectAtOnce) {
  DirectHost host;
  const Bytes32 new_key = crypto::key_from_text("New234Code56");
  // The credentials are reloaded with the SHA-256 of the new key while the host is running and
  // before any peer connects.
  ASSERT_TRUE(reload_credentials(host.state(), crypto::sha256(ByteView(new_key)), 2));

  std::string new_peer;
  host.run([&]() -> asio::awaitable<void> {
    auto old_peer = co_await Peer::connect(host.port());
    V1Result refused = co_await hello_v1(old_peer.get(), access_key());
    // The old code is refused on its very first use after the reload, with the same short ack as
    // any other refusal.
    EXPECT_EQ(refused.ack_payload, kRefusal) << "the code the host started with no longer works";

    auto peer = co_await Peer::connect(host.port());
    new_peer = peer->address();
    V1Result accepted = co_await hello_v1(peer.get(), new_key);
    EXPECT_TRUE(accepted.key.has_value());
  }());
  EXPECT_TRUE(host.log().contains(fmt::format("直连 v1 握手（{}）：长久密码验证通过", new_peer)));
}

}  // namespace
}  // namespace ov::host
