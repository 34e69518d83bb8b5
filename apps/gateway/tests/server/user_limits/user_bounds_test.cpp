// What one signed-in user may cost a real gateway, whichever of its connections ask: its
// requests at a bounded rate (a flood of connection requests makes a bounded number of
// sessions, rows and lines while another user signs in), a bounded number of requests open at
// once, a few lines a second about an absent device, and a bound on the bytes queued for all of
// its connections together (connections that never read are closed, the memory returns).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/server/stored_gateway_test.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"
#include "tests/support/process_usage.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::FrameType;
using testsupport::count_containing;
using testsupport::eventually;
using testsupport::RawPeer;
using Clock = std::chrono::steady_clock;

/// How many entries the DeviceList that answers a ListDevices with `token` on `peer` has, or
/// -1 without one.
int listed(RawPeer& peer, const Bytes32& token) {
  if (!peer.send(list_frame(token))) return -1;
  auto frame = next_frame_of(peer, FrameType::DeviceList);
  if (!frame) return -1;
  auto list = protocol::DeviceList::decode(frame->payload);
  return list ? static_cast<int>(list->entries.size()) : -1;
}

/// A gateway with a store holding "alice" and "bob" (passwords "alice-pass", "bob-pass"),
/// both in full control of the default group, and one registered host (device 7) that never
/// answers a request.
class UserBoundsTest : public ::testing::Test {
 protected:
  void start(GatewayOptions options) {
    add_full_control_users(*store_, {"alice", "bob"});
    options.store = store_;
    options.timing.silence_limit = std::chrono::hours(1);
    options.timing.unauthenticated_wait = std::chrono::seconds(60);
    gateway_.emplace(options);
    host_ = register_host(*gateway_, 7);
  }

  Bytes32 token_of(const std::string& name) { return testing::token_of(*gateway_, name); }

  std::string rows(const std::string& where) { return raw_.value("SELECT COUNT(*) FROM " + where); }

  testsupport::ScratchDir dir_;
  std::string db_ = (dir_.path() / "gateway.db").string();
  std::shared_ptr<const Store> store_ = open_shared_store(db_);
  RawDb raw_{db_};
  std::optional<GatewayUnderTest> gateway_;
  std::unique_ptr<RawPeer> host_;
};

TEST_F(UserBoundsTest, AConnectRequestFloodMakesBoundedSessionsRowsAndLinesWhileAnotherSignsIn) {
  GatewayOptions options;
  options.limits.user.request_burst = 5;
  options.limits.user.request_interval = 100ms;
  options.timing.host_answer_wait = 200ms;
  start(options);
  const Bytes32 alice = token_of("alice");
  log::testing::Capture lines("ov_gateway", spdlog::level::info);

  constexpr std::size_t kFlood = 2000;
  auto flooder = gateway_->connect();
  const auto started = Clock::now();
  ASSERT_TRUE(flooder->send_bytes(repeated(connect_req_frame(7, alice), kFlood)));
  // Bob signs in meanwhile, as usual.
  auto signing_in = std::async(std::launch::async, [this] { return token_of("bob"); });
  // Every request is answered once: refused as busy, or ended as timed out.
  const std::vector<int> statuses = connect_statuses(*flooder, kFlood);
  const auto took = Clock::now() - started;
  EXPECT_NE(signing_in.get(), Bytes32{}) << "another user could not sign in";
  ASSERT_EQ(statuses.size(), kFlood);
  EXPECT_GT(std::ranges::count(statuses, 3), 0) << "nothing refused as busy";

  // What the user's rate allows over the time it took, and no more.
  const std::size_t allowed = 5 + static_cast<std::size_t>(took / 100ms) + 1;
  const std::size_t sessions = std::stoul(rows("sessions"));
  EXPECT_GE(sessions, 5u);
  EXPECT_LE(sessions, allowed) << "in " << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(rows("audit_events WHERE action = 'conn_req'"), std::to_string(sessions));
  ASSERT_TRUE(eventually(
      [&] { return rows("sessions WHERE end_reason = 'timeout'") == std::to_string(sessions); },
      kSlowWait))
      << "every session ends as its host never answered";
  // Its lines: each session's start and end, and a few a second about the refusals.
  const std::size_t seconds = static_cast<std::size_t>(took / 1s) + 1;
  EXPECT_LE(lines.texts().size(), 2 * sessions + 3 * seconds + 10) << lines.texts().back();
  EXPECT_GE(count_containing(lines, "的请求过于频繁（ConnectReq），拒绝"), 1u);
}

TEST_F(UserBoundsTest, RequestsOpenAtOnceAreBoundedPerUserAcrossItsConnections) {
  GatewayOptions options;
  options.limits.user.open_requests = 2;
  options.timing.host_answer_wait = std::chrono::seconds(60);
  start(options);
  const Bytes32 alice = token_of("alice");
  auto first = gateway_->connect();
  auto second = gateway_->connect();
  ASSERT_TRUE(first->send(connect_req_frame(7, alice)));
  ASSERT_TRUE(second->send(connect_req_frame(7, alice)));
  auto relay = next_frame_of(*host_, FrameType::ConnectRelay);
  ASSERT_TRUE(relay);
  ASSERT_TRUE(next_frame_of(*host_, FrameType::ConnectRelay));
  // A third, from either connection, waits for one of them to end.
  ASSERT_TRUE(second->send(connect_req_frame(7, alice)));
  EXPECT_EQ(connect_statuses(*second, 1), std::vector<int>{3});
  // Another user is not held up by alice's.
  auto bobs = gateway_->connect();
  ASSERT_TRUE(bobs->send(connect_req_frame(7, token_of("bob"))));
  EXPECT_TRUE(next_frame_of(*host_, FrameType::ConnectRelay));
  // The host refuses one of alice's (user 1): she may ask again.
  const auto refused = protocol::ConnectRelay::decode(relay->payload);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(host_->send(
      protocol::make_frame(protocol::ConnectAck{refused->session_id, 1, std::nullopt})));
  ASSERT_TRUE(eventually([&] { return gateway_->state().users.of(1)->open_requests() == 1; }));
  ASSERT_TRUE(first->send(connect_req_frame(7, alice)));
  EXPECT_TRUE(next_frame_of(*host_, FrameType::ConnectRelay));
}

TEST_F(UserBoundsTest, ListsPastTheUsersRateWaitForTheirTurnAndNoneIsAnsweredEmpty) {
  GatewayOptions options;
  options.limits.user.request_burst = 3;
  options.limits.user.request_interval = 50ms;
  start(options);
  const Bytes32 alice = token_of("alice");
  constexpr int kLists = 60;
  auto peer = gateway_->connect();
  const auto started = Clock::now();
  ASSERT_TRUE(peer->send_bytes(repeated(list_frame(alice), kLists)));
  for (int i = 0; i < kLists; ++i) {
    auto frame = next_frame_of(*peer, FrameType::DeviceList, kSlowWait);
    ASSERT_TRUE(frame) << i;
    auto list = protocol::DeviceList::decode(frame->payload);
    ASSERT_TRUE(list) << i;
    EXPECT_EQ(list->entries.size(), 1u) << i;
  }
  // Past the burst, one a turn.
  EXPECT_GE(Clock::now() - started, (kLists - 3) * 50ms);
}

TEST_F(UserBoundsTest, AListWhoseTurnIsTooFarOffEndsItsConnectionOnEveryConnectionOfTheUser) {
  GatewayOptions options;
  options.limits.user.request_burst = 3;
  options.limits.user.request_interval = std::chrono::hours(1);
  start(options);
  log::testing::Capture lines("ov_gateway", spdlog::level::info);
  const Bytes32 alice = token_of("alice");
  auto first = gateway_->connect();
  auto second = gateway_->connect();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listed(i == 1 ? *second : *first, alice), 1) << i;
  for (RawPeer* past : {first.get(), second.get()}) {
    EXPECT_EQ(listed(*past, alice), -1) << "an empty list would say she has no devices";
    EXPECT_TRUE(past->wait_closed(kWait));
  }
  auto fresh = gateway_->connect();
  EXPECT_EQ(listed(*fresh, alice), -1) << "a new connection does not renew the user's rate";
  // A connection that signed alice in counts for her, whoever's token it lists with.
  auto hers = gateway_->connect();
  auto signed_in = sign_in(*hers, "alice", "alice-pass");
  ASSERT_TRUE(signed_in && signed_in->status == 0);
  EXPECT_EQ(listed(*hers, token_of("bob")), -1) << "the connection counts for its first user";
  auto bobs = gateway_->connect();
  EXPECT_EQ(listed(*bobs, token_of("bob")), 1) << "another user keeps its own rate";
  EXPECT_GE(count_containing(lines, "用户 id 1 的请求过于频繁（ListDevices），关闭连接"), 1u);
}

TEST_F(UserBoundsTest, RequestsForAnAbsentDeviceWriteALineAPeriodWithTheCountHeldBack) {
  GatewayOptions options;
  options.limits.user.request_burst = 100000;
  options.limits.user.request_interval = 1us;
  options.limits.peer_warning_period = 1s;
  start(options);
  const Bytes32 alice = token_of("alice");
  log::testing::Capture lines("ov_gateway", spdlog::level::info);
  constexpr std::size_t kFlood = 500;
  auto peer = gateway_->connect();
  const auto started = Clock::now();
  ASSERT_TRUE(peer->send_bytes(repeated(connect_req_frame(999, alice), kFlood)));
  const std::vector<int> statuses = connect_statuses(*peer, kFlood);
  const std::size_t seconds = static_cast<std::size_t>((Clock::now() - started) / 1s) + 1;
  ASSERT_EQ(statuses.size(), kFlood);
  EXPECT_EQ(std::ranges::count(statuses, 2), static_cast<long>(kFlood));
  EXPECT_GE(count_containing(lines, "ConnectReq 目标 999 不在线"), 1u);
  EXPECT_LE(count_containing(lines, "ConnectReq 目标 999 不在线"), 3 * seconds);
  // Once a period has passed, the next line says how many of the user's were held back.
  EXPECT_TRUE(eventually(
      [&] {
        (void)peer->send(connect_req_frame(999, alice));
        (void)next_frame_of(*peer, FrameType::ConnectAck);
        return lines.contains("不在线（来自 用户 id 1 的同类警告上一条以来另有");
      },
      kSlowWait));
}

TEST(UserQueueTest, AUsersConnectionsThatNeverReadAreClosedAtItsQueuedBytesAndTheMemoryReturns) {
  log::testing::Capture lines("ov_gateway", spdlog::level::info);
  GatewayOptions options;
  options.timing.silence_limit = std::chrono::hours(1);
  options.limits.user.request_burst = 100000;
  options.limits.user.request_interval = 1us;
  options.limits.user.queued_bytes = 512 * 1024;
  options.limits.control_send_buffer = 4096;
  GatewayUnderTest gateway(options);
  // Lists of a few kilobytes (names are cut to a few hundred bytes each).
  std::vector<std::unique_ptr<RawPeer>> hosts;
  for (std::uint32_t id = 1; id <= 20; ++id) {
    hosts.push_back(register_host(gateway, id, host_key(), std::string(60000, 'n')));
  }
  const std::size_t baseline = testsupport::heap_in_use();

  // Each connection asks for 200 lists (1.2 MB, within its own bounds of frames and bytes)
  // and never reads.
  constexpr std::size_t kGreedy = 8;
  std::vector<std::unique_ptr<RawPeer>> greedy;
  const Bytes asks = repeated(list_frame(admin_token()), 200);
  for (std::size_t i = 0; i < kGreedy; ++i) {
    greedy.push_back(gateway.connect());
    ASSERT_TRUE(greedy.back()->send_bytes(asks));
  }
  // A connection of the same user that reads is served meanwhile.
  auto polite = gateway.connect();
  EXPECT_EQ(listed(*polite, admin_token()), 20);
  // The gateway closes each of them (they would see it only once they read).
  EXPECT_TRUE(eventually(
      [&] { return count_containing(lines, "的发送队列已满（对端不读），关闭连接") >= kGreedy; },
      kSlowWait))
      << count_containing(lines, "的发送队列已满（对端不读），关闭连接") << " closed";
  for (auto& peer : greedy) EXPECT_TRUE(peer->wait_closed(kSlowWait));
  EXPECT_EQ(count_containing(lines, "的发送队列已满（对端不读），关闭连接"),
            static_cast<std::size_t>(kGreedy));
  EXPECT_TRUE(eventually([&] { return gateway.state().users.of(0)->queued() == 0; }, kSlowWait))
      << "what the closed ones held still counts: " << gateway.state().users.of(0)->queued();
  // What they had queued is given back.
  EXPECT_TRUE(eventually([&] { return testsupport::heap_in_use() < baseline + 2 * 1024 * 1024; },
                         kSlowWait))
      << "baseline " << baseline / 1024 << " KiB, now " << testsupport::heap_in_use() / 1024
      << " KiB";
  EXPECT_EQ(listed(*polite, admin_token()), 20);
}

}  // namespace
}  // namespace ov::gateway
