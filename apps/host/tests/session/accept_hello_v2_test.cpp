/*
 * Tests the version 2 direct handshake and its one-shot temporary codes. hello_v2 drives the
 * sequence checked here: a DirectHelloV2 carrying version, target, an optional fingerprint and a
 * public key; then a HelloV2Ack; then a proof; then a HelloV2Done, after which an access code also
 * receives a SessionGrant. Claims refused before the proof come back in the ack with status 1 and
 * a reason. A credential that fails comes back in HelloV2Done with status 1. Anything else ends
 * the connection silently. The one-shot tests put an identity with a temporary code into
 * host.state() and a host.json path, then check that exactly one login opens a session and that
 * the code is replaced on disk.
 */
#include "host/session/accept_hello_v2.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include <unistd.h>

#include "base/compiler.h"
#include "host/state/credentials.h"
#include "host/tests/direct_peer.h"
#include "host/tests/test_support.h"
#include "identity/host_identity.h"
#include "platform/folder_lock.h"
#include "tests/support/eventually.h"
#include "tests/support/low_order_keys.h"

namespace ov::host {
namespace {

using namespace testing;

TEST(AcceptHelloV2Test, AccessCodeGetsDoneAndGrantThenServesUntilBye) {
  DirectHost host;
  std::string peer_address;
  std::optional<Bytes32> token;
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    peer_address = peer->address();
    V2Result got = co_await hello_v2(peer.get(), access_key());
    EXPECT_EQ(got.ack.session_id, kFirstDirectId);
    if (!got.key) {
      ADD_FAILURE() << "handshake failed";
      co_return;
    }
    // A HelloV2Done that accepts the login carries no message.
    EXPECT_EQ(got.done->message, std::nullopt);
    auto grant = grant_token(co_await peer->expect_message(*got.key));
    // The grant must be the first sealed message after HelloV2Done, before anything the peer asks
    // for.
    EXPECT_TRUE(grant.has_value()) << "SessionGrant expected right after HelloV2Done";
    if (grant) token = bytes_of(*grant);

    SessionMessage hi = SessionMessage::Text{"hi"};
    co_await peer->send_message(*got.key, hi);
    EXPECT_EQ(text_of(co_await peer->expect_message(*got.key)), "host-echo[42]: hi");

    SessionMessage bye = SessionMessage::Bye{"done"};
    co_await peer->send_message(*got.key, bye);
    // After Bye, the host closes the connection itself.
    EXPECT_TRUE(co_await peer->expect_closed());
  }());

  const std::string end_line =
      fmt::format("直连 v2 会话 {} 结束（{}）", kFirstDirectId, peer_address);
  // The end line is awaited first, since the host finishes the session after the peer's side has
  // returned.
  ASSERT_TRUE(host.log().wait_for(end_line, kPatience));
  EXPECT_TRUE(host.log().contains(
      fmt::format("直连 v2 握手（{}）：长久密码 验证通过（凭据折叠试解命中）", peer_address)));
  EXPECT_TRUE(host.log().contains(
      fmt::format("直连 v2 会话 {} 已下发 session_token（{}）", kFirstDirectId, peer_address)));
  EXPECT_TRUE(host.log().contains(fmt::format("会话 {} 文本: hi", kFirstDirectId)));
  EXPECT_TRUE(host.log().contains(fmt::format("会话 {} 对端结束：done", kFirstDirectId)));
  // Bye ends the loop through the revoke branch, not through a read error.
  EXPECT_TRUE(host.log().contains(
      fmt::format("会话 {} 被服务端撤销（{}），关闭连接", kFirstDirectId, peer_address)));
  // No "session ended" line with an error is expected, because Bye is not a read failure.
  EXPECT_FALSE(host.log().contains("直连会话结束"));
  // The session id is no longer registered anywhere in the state.
  EXPECT_FALSE(host.state().presence(kFirstDirectId).any());
  ASSERT_TRUE(token.has_value());
  // The token outlives the session that granted it.
  EXPECT_TRUE(host.state().verify_session_token(*token)) << "the granted token is live";
}

TEST(AcceptHelloV2Test, SessionTokenGetsNoNewGrant) {
  DirectHost host;
  // This token exists before the login, so the count of 1 at the end shows that no grant was
  // added.
  const crypto::Secret32 token = host.state().issue_session_token();
  std::string peer_address;
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    peer_address = peer->address();
    // No fingerprint claimed: not compared.
    V2Claims claims{.fp = std::nullopt};
    V2Result got = co_await hello_v2(peer.get(), bytes_of(token), claims);
    if (!got.key) {
      ADD_FAILURE() << "handshake failed";
      co_return;
    }
    SessionMessage hi = SessionMessage::Text{"again"};
    co_await peer->send_message(*got.key, hi);
    // The first message after HelloV2Done is the echo: no SessionGrant came before it.
    EXPECT_EQ(text_of(co_await peer->expect_message(*got.key)), "host-echo[42]: again");
  }());
  EXPECT_TRUE(host.log().wait_for(
      fmt::format("直连 v2 握手（{}）：免密会话型 验证通过", peer_address), kPatience));
  // No grant line for any session appears in the log.
  EXPECT_FALSE(host.log().contains("已下发 session_token"));
  EXPECT_EQ(host.state().session_token_count(), 1u);
}

// g++ 12 falsely reports the table's empty optional strings as read uninitialised.
OV_GCC12_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(AcceptHelloV2Test, RefusedClaimsAreAnsweredWithTheirReason) {
  struct Row {
    const char* name;
    V2Claims claims;
    std::string message;
    const char* error;
  };
  std::vector<Row> rows = {
      // The version is checked first: a wrong target does not show.
      {"version", {.version = 3, .target_id = 43}, "握手版本 3 不支持（本机仅 v2）", "版本不支持"},
      {"target",
       {.target_id = 43},
       "目标设备不符：期望 43，本机 42（可能连错机器）",
       "target_id 不符"},
      {"fingerprint case",
       {.fp = std::string("1a2b3c")},
       "指纹不符：期望 1a2b3c，本机 1A2B3C（可能连错机器或遭遇冒名 host）",
       "指纹不符"},
  };
  // A key that makes the shared secret all zeros is refused before the challenge.
  for (const auto& [name, key] : testsupport::low_order_keys()) {
    // The right code with a low-order key: the refusal comes from the key alone.
    rows.push_back({name, {.pubkey = key}, "公钥无效（低阶点）", "公钥无效"});
  }
  DirectHost host;
  for (const Row& row : rows) {
    std::string peer_address;
    host.run([&]() -> asio::awaitable<void> {
      auto peer = co_await Peer::connect(host.port());
      peer_address = peer->address();
      V2Result got = co_await hello_v2(peer.get(), access_key(), row.claims);
      // Every refusal in the ack has status 1, session id 0, no pubkey and no nonce, and carries
      // its reason as the message, so no key material comes back.
      EXPECT_EQ(got.ack.status, 1) << row.name;
      EXPECT_EQ(got.ack.session_id, 0u) << row.name;
      EXPECT_EQ(got.ack.pubkey, std::nullopt) << row.name;
      EXPECT_EQ(got.ack.nonce, std::nullopt) << row.name;
      EXPECT_EQ(got.ack.message, row.message) << row.name;
      EXPECT_TRUE(co_await peer->expect_closed()) << row.name;
    }());
    // The host's end line carries a shorter error than the message sent to the peer.
    EXPECT_TRUE(host.log().wait_for(
        fmt::format("直连会话结束：直连 v2 拒绝（{}）：{}", peer_address, row.error), kPatience))
        << row.name;
  }
  // A refusal leaves nothing behind in the state.
  for (std::uint32_t id = kFirstDirectId; id < kFirstDirectId + rows.size(); ++id) {
    EXPECT_FALSE(host.state().presence(id).any()) << id;
  }
}
OV_GCC12_FALSE_POSITIVE_END

TEST(AcceptHelloV2Test, FingerprintClaimIsSkippedWhenTheHostHasNone) {
  // Without mac_short, any fingerprint claim, even a wrong one, is logged and skipped.
  DirectHost host(HostOptions{.mac_short = std::nullopt});
  std::string peer_address;
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    peer_address = peer->address();
    V2Claims claims{.fp = std::string("FFFFFF")};
    V2Result got = co_await hello_v2(peer.get(), access_key(), claims);
    EXPECT_TRUE(got.key.has_value());
  }());
  EXPECT_TRUE(host.log().contains(fmt::format(
      "直连 v2（{}）：controller 声明指纹 FFFFFF，本机未配置 mac_short，跳过比对", peer_address)));
}

TEST(AcceptHelloV2Test, WrongCredentialGetsDoneWithStatusOne) {
  DirectHost host;
  std::string peer_address;
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    peer_address = peer->address();
    // A wrong code passes the ack stage; its refusal arrives in HelloV2Done.
    V2Result got = co_await hello_v2(peer.get(), crypto::key_from_text("wrong-code"));
    EXPECT_TRUE(got.done.has_value());
    if (!got.done) co_return;
    EXPECT_EQ(got.done->status, 1);
    // The same message covers a wrong access code and a stale session token, so the peer cannot
    // tell which one it presented.
    EXPECT_EQ(got.done->message, "凭据无效（访问码或免密会话均未命中）");
    EXPECT_TRUE(co_await peer->expect_closed());
  }());
  EXPECT_TRUE(host.log().wait_for(
      fmt::format("直连会话结束：直连 v2 拒绝（{}）：凭据无效", peer_address), kPatience));
  EXPECT_TRUE(host.log().contains(fmt::format(
      "直连 v2 拒绝（{}）：全部候选凭据试解失败（错误访问码/失效 session）", peer_address)));
  // A failed credential issues no token.
  EXPECT_EQ(host.state().session_token_count(), 0u);
}

TEST(AcceptHelloV2Test, AnythingButAProofInTimeEndsTheHandshakeSilently) {
  struct Row {
    const char* name;
    std::optional<Frame> instead;  ///< none: stay silent
    std::string error;             ///< after "直连会话结束："; {} is the peer address
  };
  // Silence runs into the 200 ms deadline. A Heartbeat arrives where the AuthProof should be. A
  // 63-byte proof is too short to parse.
  const std::vector<Row> rows = {
      {"silence", std::nullopt, "deadline has elapsed"},
      {"other frame", Frame{FrameType::Heartbeat, Bytes(4)},
       "直连 v2（{}）：期望 AuthProof，收到 Heartbeat"},
      {"short proof", Frame{FrameType::AuthProof, Bytes(63)}, "载荷截断: raw"},
  };
  // The short handshake deadline keeps the silence row quick.
  DirectHost host(HostOptions{.handshake = 200ms});
  for (const Row& row : rows) {
    std::string peer_address;
    host.run([&]() -> asio::awaitable<void> {
      auto peer = co_await Peer::connect(host.port());
      peer_address = peer->address();
      crypto::KeyPair mine = crypto::generate_keypair();
      // The hello is built by hand instead of with hello_v2, so the test controls what follows the
      // ack.
      protocol::DirectHelloV2 hello{
          .version = 2, .target_id = kDeviceId, .fp = std::nullopt, .pubkey = mine.public_key};
      co_await peer->send_payload(hello);
      EXPECT_TRUE(co_await peer->expect(FrameType::HelloV2Ack)) << row.name;
      if (row.instead) co_await peer->send(*row.instead);
      // No HelloV2Done: the connection just closes.
      EXPECT_TRUE(co_await peer->expect_closed()) << row.name;
    }());
    EXPECT_TRUE(host.log().wait_for(
        "直连会话结束：" + fmt::format(fmt::runtime(row.error), peer_address), kPatience))
        << row.name;
  }
}

TEST(AcceptHelloV2Test, OneShotTemporaryCodeWorksOnceAndIsReplacedOnDisk) {
  // The pid keeps concurrent test runs apart, and remove_all clears anything a previous run left
  // behind.
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / fmt::format("ov_hello_v2_temp_{}", ::getpid());
  std::filesystem::remove_all(dir);
  const auto path = dir / "host.json";
  const std::string temp_code = "Tmp234Code56";
  auto generated = identity::HostIdentity::generate(kDeviceId, std::string(kAccessCode));
  auto with_temp = generated.identity.with_temp_code(temp_code, std::nullopt, true);
  ASSERT_TRUE(with_temp.identity.save(path).has_value());

  DirectHost host;
  // The identity path is set before the identity is applied, so the host knows where to write the
  // replacement code.
  host.state().set_identity_path(path);
  host.state().apply_identity(with_temp.identity);

  std::string peer_address;
  host.run([&]() -> asio::awaitable<void> {
    auto first = co_await Peer::connect(host.port());
    peer_address = first->address();
    V2Result got = co_await hello_v2(first.get(), crypto::key_from_text(temp_code));
    if (!got.key) {
      ADD_FAILURE() << "the temporary code was refused";
      co_return;
    }
    // A temporary code earns a grant just as the access code does.
    EXPECT_TRUE(grant_token(co_await first->expect_message(*got.key)).has_value());

    auto second = co_await Peer::connect(host.port());
    // The same code on a second connection is refused in HelloV2Done.
    V2Result again = co_await hello_v2(second.get(), crypto::key_from_text(temp_code));
    EXPECT_TRUE(again.done.has_value());
    if (again.done) {
      EXPECT_EQ(again.done->status, 1) << "a one-shot code opens one session only";
    }
  }());
  EXPECT_TRUE(
      host.log().contains(fmt::format("直连 v2 握手（{}）：临时密码 验证通过", peer_address)));

  auto saved = identity::HostIdentity::load(path);
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  ASSERT_TRUE((*saved)->temp_access_code.has_value());
  // The saved code differs from the used one, has 12 characters like "Tmp234Code56", and is still
  // one-shot.
  EXPECT_NE(*(*saved)->temp_access_code, temp_code);
  EXPECT_EQ((*saved)->temp_access_code->size(), 12u);
  EXPECT_TRUE((*saved)->temp_one_shot);
  std::filesystem::remove_all(dir);
}

/// One login with `code` over v1 or v2; true when the host opened a session for it.
asio::awaitable<bool> login_with(std::uint16_t port, std::string code, bool v2) {
  auto peer = co_await Peer::connect(port);
  // true selects the v2 handshake and false selects v1. Either way, the result is whether a
  // session key came back.
  if (v2) {
    V2Result got = co_await hello_v2(peer.get(), crypto::key_from_text(code));
    co_return got.key.has_value();
  }
  V1Result got = co_await hello_v1(peer.get(), crypto::key_from_text(code));
  co_return got.key.has_value();
}

TEST(AcceptHelloV2Test, OneShotCodePresentedByManyAtOnceOpensExactlyOneSession) {
  testing::TempDir dir;
  const auto path = dir.path() / "host.json";
  // Eight worker threads let the concurrent logins actually race for the one claim.
  DirectHost host(HostOptions{.worker_threads = 8});
  host.state().set_identity_path(path);
  auto identity = identity::HostIdentity::generate(kDeviceId, std::string(kAccessCode)).identity;
  constexpr int kRounds = 20;
  constexpr int kLogins = 8;
  for (int round = 0; round < kRounds; ++round) {
    // Round 0 gives "Round00Code7": the {:02} keeps every code at 12 characters.
    const std::string code = fmt::format("Round{:02}Code7", round);
    // Each round saves and applies a new one-shot code, which overwrites the replacement written
    // in the round before.
    identity = identity.with_temp_code(code, std::nullopt, true).identity;
    ASSERT_TRUE(identity.save(path).has_value());
    host.state().apply_identity(identity);

    const int opened = host.run([&]() -> asio::awaitable<int> {
      std::vector<rt::Task<bool>> logins;
      // Half over each handshake version: both must share the one claim.
      for (int i = 0; i < kLogins; ++i) {
        // Even values of i use v2 and odd values use v1, so four logins go over each handshake.
        logins.push_back(host.runtime().spawn(login_with(host.port(), code, i % 2 == 0)));
      }
      int sessions = 0;
      for (auto& login : logins) {
        auto joined = co_await login.join();
        EXPECT_TRUE(joined.has_value());
        // A task that failed to join counts as no session; the EXPECT above reports it as well.
        if (joined && *joined) ++sessions;
      }
      co_return sessions;
    }());
    // Exactly one of the eight concurrent logins may open a session.
    EXPECT_EQ(opened, 1) << "round " << round;
    auto saved = identity::HostIdentity::load(path);
    ASSERT_TRUE(saved.has_value() && saved->has_value());
    // The used code must no longer be the one saved in host.json.
    EXPECT_NE((*saved)->temp_access_code, code)
        << "round " << round << ": the used code was replaced";
  }
}

/// What a login with a one-shot code got: whether a session opened, and whether the host
/// answered with the refusal its handshake gives a credential it does not accept.
struct OneShotLogin {
  // True when the handshake produced a session key.
  bool opened = false;
  // True when the answer matched the refusal for a wrong credential exactly.
  bool refused_as_wrong = false;
};

asio::awaitable<OneShotLogin> one_shot_login(std::uint16_t port, std::string code, bool v2) {
  OneShotLogin out;
  auto peer = co_await Peer::connect(port);
  if (v2) {
    V2Result got = co_await hello_v2(peer.get(), crypto::key_from_text(code));
    out.opened = got.key.has_value();
    // This is the same status and message that a wrong code gets in the v2 HelloV2Done.
    out.refused_as_wrong = got.done && got.done->status == 1 &&
                           got.done->message == "凭据无效（访问码或免密会话均未命中）";
  } else {
    V1Result got = co_await hello_v1(peer.get(), crypto::key_from_text(code));
    out.opened = got.key.has_value();
    // These are the same six bytes as kRefusal, the v1 refusal ack.
    out.refused_as_wrong = got.ack_payload == Bytes{1, 0, 0, 0, 0, 0};
  }
  co_return out;
}

// A one-shot code is spent only where host.json says so: while its replacement cannot be
// written, a login with it opens nothing (over either handshake), gets the refusal of a
// wrong credential, and the log says why; the code stays out of use for the run.
TEST(AcceptHelloV2Test, AOneShotCodeWhoseReplacementCannotBeWrittenOpensNothing) {
  const std::string code = "Tmp234Code56";
  for (const bool v2 : {true, false}) {
    // Each version gets its own folder and host, so one run's spent code cannot affect the
    // other's.
    testing::TempDir dir;
    // host.json's folder is a file: nothing can be locked or written there.
    const auto not_a_folder = dir.path() / "file";
    // A regular file takes the folder's place, so host.json beneath it can be neither locked nor
    // written.
    testsupport::write_text(not_a_folder, "not a folder");
    DirectHost host;
    host.state().set_identity_path(not_a_folder / "host.json");
    host.state().apply_identity(
        identity::HostIdentity::generate(kDeviceId, std::string(kAccessCode))
            .identity.with_temp_code(code, std::nullopt, true)
            .identity);

    const OneShotLogin first = host.run(one_shot_login(host.port(), code, v2));
    // The host state still holds the code, yet no session opens, because its replacement could not
    // be written.
    EXPECT_FALSE(first.opened) << "v2 " << v2 << ": granted on a code host.json still names";
    EXPECT_TRUE(first.refused_as_wrong) << "v2 " << v2;
    EXPECT_TRUE(host.log().contains("临时密码的新码未能写入 host.json，本次不予接受："))
        << "v2 " << v2;
    EXPECT_EQ(host.state().session_token_count(), 0u) << "v2 " << v2;
    // The refused login leaves no session registered.
    EXPECT_FALSE(host.state().presence(kFirstDirectId).any()) << "v2 " << v2;

    // A second try is also refused: the code stays unusable for the rest of the run.
    const OneShotLogin again = host.run(one_shot_login(host.port(), code, v2));
    EXPECT_FALSE(again.opened) << "v2 " << v2;
    EXPECT_TRUE(again.refused_as_wrong) << "v2 " << v2;
  }
}

// Write first, then grant, without giving up the claim's atomicity: while the replacement's
// write waits (another writer holds the folder), no login with the code has a session, and
// once it is written exactly one of those that presented it at once has.
TEST(AcceptHelloV2Test, OneShotCodeWhoseReplacementIsSlowOpensOneSessionOnceItIsWritten) {
  testing::TempDir dir;
  const auto path = dir.path() / "host.json";
  DirectHost host(HostOptions{.worker_threads = 8});
  host.state().set_identity_path(path);
  const std::string code = "Slow234Code5";
  const auto identity = identity::HostIdentity::generate(kDeviceId, std::string(kAccessCode))
                            .identity.with_temp_code(code, std::nullopt, true)
                            .identity;
  ASSERT_TRUE(identity.save(path));
  host.state().apply_identity(identity);

  // Holds the folder's lock, taken without waiting, so the host's write of the replacement cannot
  // finish until the lock is released.
  std::optional<platform::FolderLock> other_writer =
      platform::FolderLock::acquire(dir.path(), 0ms).value();
  std::vector<rt::Task<OneShotLogin>> logins;
  constexpr int kLogins = 8;
  for (int i = 0; i < kLogins; ++i) {
    // The logins are spawned on the host's runtime rather than run, so they proceed while this
    // thread polls.
    logins.push_back(host.runtime().spawn(one_shot_login(host.port(), code, i % 2 == 0)));
  }
  // Every login but the one holding the claim is refused at once; that one waits for the write.
  ASSERT_TRUE(testsupport::eventually([&] {
    // Counts the finished tasks. Seven of the eight are expected to finish, while the claim holder
    // waits for the write.
    int done = 0;
    for (const auto& login : logins) done += login.is_finished() ? 1 : 0;
    return done == kLogins - 1;
  }));
  // The waiting login must not hold a token while its write is blocked.
  EXPECT_EQ(host.state().session_token_count(), 0u) << "granted before the write";
  // Dropping the lock lets the write go ahead, and the waiting login can then finish.
  other_writer.reset();

  int opened = 0;
  for (auto& login : logins) {
    auto joined = host.run(login.join());
    ASSERT_TRUE(joined.has_value());
    opened += joined->opened ? 1 : 0;
  }
  // Exactly the one login that held the claim opens a session.
  EXPECT_EQ(opened, 1);
  auto saved = identity::HostIdentity::load(path);
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_NE((*saved)->temp_access_code, code);
}

}  // namespace
}  // namespace ov::host
