// The host's bound on the sessions it serves at once, through its real direct listener.
#include "host/session/session_limit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <vector>

#include "host/tests/direct_peer.h"
#include "host/tests/test_support.h"
#include "tests/support/log_count.h"

namespace ov::host {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// The exact ack payload each refused v1 hello must receive, compared byte for byte.
const Bytes kV1Refusal = {1, 0, 0, 0, 0, 0};

TEST(SessionLimitTest, PlacesAreCountedAndGivenBackOnce) {
  // A pool of two places: two takes succeed, and the third returns nothing.
  SessionPlaces places(2);
  std::optional<SessionPlace> a = places.take();
  std::optional<SessionPlace> b = places.take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(places.take().has_value());
  EXPECT_EQ(places.taken(), 2u);
  // A move transfers the place instead of adding one, so taken stays at 2 across the move and
  // across resetting the emptied optional.
  SessionPlace moved = std::move(*a);
  a.reset();  // the moved-from place holds nothing
  EXPECT_EQ(places.taken(), 2u);
  *b = std::move(moved);  // b's own place goes back, the moved one stays
  // The move-assignment into b gave back b's previous place, so one of the two is free while b
  // holds the moved one.
  EXPECT_EQ(places.taken(), 1u);
  // Destroying the last holder returns the final place, after which a take succeeds again.
  b.reset();
  EXPECT_EQ(places.taken(), 0u);
  EXPECT_TRUE(places.take().has_value());
}

TEST(SessionLimitTest, ASessionPastTheBoundIsRefusedAndOneThatEndsMakesRoom) {
  DirectHost host;
  // The direct host's pool has kMaxSessions places, and the first loop fills exactly that many.
  const std::size_t limit = host.state().session_places().limit();
  ASSERT_EQ(limit, kMaxSessions);
  // The refusal text a v2 peer must receive, with the bound formatted into it.
  const std::string message = fmt::format("本机会话已满（最多 {} 个），请稍后再试", limit);
  Clock::time_point first_refusal;
  Clock::time_point last_refusal;
  std::vector<std::string> refused_at;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<SessionKey> keys;
  host.run([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < limit; ++i) {
      // The peers stay alive in the vector, so every admitted session keeps its place for the rest
      // of the coroutine.
      peers.push_back(co_await Peer::connect(host.port()));
      V2Result got = co_await hello_v2(peers.back().get(), access_key());
      if (!got.key) {
        ADD_FAILURE() << "session " << i << " was refused below the bound";
        co_return;
      }
      keys.push_back(*got.key);
      // Each admitted session receives a sealed grant carrying a token; the token count checked at
      // the end counts these grants.
      EXPECT_TRUE(grant_token(co_await peers.back()->expect_message(*got.key)).has_value());
    }
    first_refusal = Clock::now();
    // One more, by either handshake and more than once: each gets its handshake's refusal.
    for (int round = 0; round < 3; ++round) {
      auto v2 = co_await Peer::connect(host.port());
      refused_at.push_back(v2->address());
      V2Result got = co_await hello_v2(v2.get(), access_key());
      // Status 0 on the ack means the code was accepted; the refusal comes only in the done
      // message, with status 1.
      EXPECT_EQ(got.ack.status, 0) << "the refusal comes once the code is proved";
      EXPECT_TRUE(got.done.has_value());
      if (!got.done) co_return;
      EXPECT_EQ(got.done->status, 1);
      EXPECT_EQ(got.done->message, message);
      EXPECT_FALSE(got.key.has_value());
      EXPECT_TRUE(co_await v2->expect_closed());

      auto v1 = co_await Peer::connect(host.port());
      refused_at.push_back(v1->address());
      // The v1 handshake has no done message, so its refusal is carried by the ack payload itself.
      V1Result old = co_await hello_v1(v1.get(), access_key());
      EXPECT_EQ(old.ack_payload, kV1Refusal);
      EXPECT_TRUE(co_await v1->expect_closed());
    }
    last_refusal = Clock::now();

    // One session ends.
    SessionMessage bye = SessionMessage::Bye{"done"};
    // A Bye from the first admitted peer ends its session, and the host then closes that link.
    co_await peers.front()->send_message(keys.front(), bye);
    EXPECT_TRUE(co_await peers.front()->expect_closed());
  }());
  // Checked outside the coroutine: fewer keys than the limit means a session was refused below the
  // bound and the coroutine returned early.
  ASSERT_EQ(keys.size(), limit);
  // Its place is free once its link is gone.
  EXPECT_TRUE(eventually([&] { return host.state().session_places().taken() < limit; }, kPatience));
  host.run([&]() -> asio::awaitable<void> {
    auto next = co_await Peer::connect(host.port());
    V2Result got = co_await hello_v2(next.get(), access_key());
    // If the handshake was refused, the failure output shows the refusal message.
    EXPECT_TRUE(got.key.has_value()) << (got.done ? got.done->message.value_or("") : "");
  }());

  // Nothing was granted to the refused: one token per session that got in.
  EXPECT_EQ(host.state().session_token_count(), limit + 1);
  // One line a second at most, whatever the number of refusals; the connections' ends add
  // none.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(last_refusal - first_refusal);
  // The refusal line is rate-limited, so its count is bounded by the elapsed time rather than by
  // the six refusals.
  const std::size_t lines = testsupport::count_containing(host.log(), "会话数已达上限");
  EXPECT_GE(lines, 1u);
  // duration_cast truncates, so refusals spanning less than one second give seconds = 0 and allow
  // a single line.
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 1)
      << "refusals: " << refused_at.size();
  EXPECT_TRUE(host.log().contains(
      fmt::format("会话数已达上限 {}，拒绝 {} 的新会话", limit, refused_at.front())));
  EXPECT_FALSE(host.log().contains("会话已满"));
  // No refused address may also get a per-connection end line or a handshake line.
  for (const std::string& at : refused_at) {
    EXPECT_FALSE(host.log().contains("直连会话结束：直连 v2 拒绝（" + at)) << at;
    EXPECT_FALSE(host.log().contains("直连会话结束：直连 v1 握手被拒绝（" + at)) << at;
    EXPECT_FALSE(host.log().contains(fmt::format("直连 v2 握手（{}）", at))) << at;
  }
}

TEST(SessionLimitTest, AFullHostSpendsNoOneShotCode) {
  DirectHost host;
  const Bytes32 temp_key = crypto::key_from_text("Tmp234Code56");
  // A temporary digest marked one-shot is consumed by a successful login with it, which makes it
  // visible whether a refused handshake spent it.
  host.state().set_temp_digest(crypto::sha256(ByteView(temp_key)), /*one_shot=*/true);
  std::vector<SessionPlace> others;
  while (auto place = host.state().session_places().take()) others.push_back(std::move(*place));

  // Every place is held by the test itself, so both handshakes are refused after the code is
  // checked.
  host.run([&]() -> asio::awaitable<void> {
    auto v2 = co_await Peer::connect(host.port());
    V2Result refused = co_await hello_v2(v2.get(), temp_key);
    EXPECT_TRUE(refused.done.has_value() && refused.done->status == 1);
    auto v1 = co_await Peer::connect(host.port());
    V1Result old = co_await hello_v1(v1.get(), temp_key);
    EXPECT_EQ(old.ack_payload, kV1Refusal);
  }());
  EXPECT_TRUE(host.state().temp_digest().has_value()) << "the one-shot code is still there";

  // Dropping one held place frees room, and the same one-shot code then opens a session.
  others.pop_back();
  host.run([&]() -> asio::awaitable<void> {
    auto v2 = co_await Peer::connect(host.port());
    V2Result got = co_await hello_v2(v2.get(), temp_key);
    EXPECT_TRUE(got.key.has_value()) << "once a place is free the code opens its session";
  }());
}

}  // namespace
}  // namespace ov::host
