// What peers who prove nothing can make the gateway write, from many sources at once, over real
// sockets with a real database: bad bridge attaches and wrong passwords are a few lines and
// rows of each kind and one summary; first-use registrations from many networks or addresses
// of one site share one quota and never shut out a new host elsewhere; the password checks a flood
// queues do not keep a real sign-in waiting behind all of them.

#include <poll.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gateway/server/failure_audit_rows.h"
#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/server/stored_gateway_test.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::FrameType;
using testsupport::count_containing;
using testsupport::eventually;
using testsupport::RawPeer;

/// Lines and rows of each kind a flood may get from all sources together in these tests.
constexpr std::size_t kPerKind = 5;

class StrangerWritesTest : public StoredGatewayTest {
 protected:
  StrangerWritesTest() { EXPECT_TRUE(store_->add_user("driver", "revird", "operator")); }

  GatewayOptions options() const {
    GatewayOptions options = StoredGatewayTest::options();
    // No period ends during a test: summaries are written as a stopping server writes them.
    options.limits.stranger_writes = {.per_period = kPerKind, .period = std::chrono::hours(1)};
    options.limits.failure_audit.period = std::chrono::hours(1);
    return options;
  }

  /// RegisterAck status of a first-use registration of `device_id` on `peer`; -1 for none.
  static int register_status(RawPeer& peer, std::uint32_t device_id) {
    Bytes32 key{};
    key.fill(static_cast<std::uint8_t>(device_id));
    if (!peer.send(register_frame(device_id, key))) return -1;
    auto ack = next_frame_of(peer, FrameType::RegisterAck, kSlowWait);
    if (!ack) return -1;
    auto decoded = protocol::RegisterAck::decode(ack->payload);
    return decoded ? decoded->status : -1;
  }

  std::size_t rows_of(const std::string& action) {
    return std::stoul(
        raw_.value(fmt::format("SELECT COUNT(*) FROM audit_events WHERE action = '{}'", action)));
  }
};

TEST_F(StrangerWritesTest, BadBridgeAttachesFromManySourcesAreAFewLinesOfEachKind) {
  GatewayUnderTest gateway(options());
  struct Attempt {
    const char* what;
    protocol::Frame frame;
    int status;
  };
  const std::vector<Attempt> attempts = {
      {"malformed", protocol::Frame{FrameType::BridgeAttach, Bytes(10)}, 1},
      {"bad controller token", attach_frame(99, 1, admin_token("guessed")), 1},
      {"host key for no session", attach_frame(99, 2, host_key()), 2},
      {"unknown role", attach_frame(99, 7, host_key()), 1},
  };
  constexpr int kSources = 40;
  for (int i = 1; i <= kSources; ++i) {
    const std::string source = fmt::format("127.0.5.{}", i);
    for (const Attempt& attempt : attempts) {
      auto peer = connect_from(gateway, source);
      ASSERT_TRUE(peer->send(attempt.frame));
      EXPECT_EQ(attach_status(*peer), attempt.status) << attempt.what << " from " << source;
    }
  }
  // One line each before: 160 lines.
  EXPECT_EQ(count_containing(log_, "BridgeAttach 载荷解析失败: "), kPerKind);
  EXPECT_EQ(count_containing(log_, "桥接附着 token 不匹配（role="), kPerKind);
  EXPECT_EQ(count_containing(log_, "不存在，拒绝附着"), kPerKind);

  flush_failure_audit(gateway.state());
  EXPECT_TRUE(log_.contains(
      fmt::format("BridgeAttach 载荷解析失败：各来源另有 {} 条", kSources - kPerKind)));
  EXPECT_TRUE(log_.contains("桥接附着 token 不匹配：各来源另有 "));
  EXPECT_TRUE(
      log_.contains(fmt::format("桥接附着会话不存在：各来源另有 {} 条", kSources - kPerKind)));
  EXPECT_EQ(count_containing(log_, "各来源另有"), 3u);
}

TEST_F(StrangerWritesTest, WrongPasswordsFromManySourcesAreAFewRowsAndLinesAndOneSummary) {
  GatewayUnderTest gateway(options());
  constexpr int kSources = 40;
  std::vector<std::unique_ptr<RawPeer>> guessers;
  for (int i = 1; i <= kSources; ++i) {
    guessers.push_back(connect_from(gateway, fmt::format("127.0.6.{}", i)));
  }
  guess_at_once(guessers, "driver");
  // One row and one line each before.
  EXPECT_EQ(rows_of("login_fail"), kPerKind);
  EXPECT_EQ(count_containing(log_, "用户 driver 登录失败"), kPerKind);

  flush_failure_audit(gateway.state());
  EXPECT_EQ(raw_.rows("SELECT actor, detail FROM audit_events WHERE action = 'login_fail' AND "
                      "detail LIKE '%（已合并）'"),
            (RawRows{{"anonymous",
                      fmt::format("from 各来源: 另有 {} 次（已合并）", kSources - kPerKind)}}));
  EXPECT_TRUE(log_.contains(
      fmt::format("各来源 另有 {} 次 login_fail，已合并为一条审计记录", kSources - kPerKind)));

  // The right password is still taken, from anywhere.
  auto user = connect_from(gateway, "127.0.6.200");
  auto ack = sign_in(*user, "driver", "revird");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, 0);
}

TEST_F(StrangerWritesTest, FirstUseFloodsPastTheTablesLeaveRoomForNewHostsElsewhere) {
  // Any address of 2001:db8::/32 is this namespace's own, as a network's are its router's.
  if (!testsupport::in_netns_rerun()) {
    return testsupport::rerun_in_private_netns(
        "ip -6 route add local 2001:db8::/32 dev lo && sysctl -qw net.ipv6.ip_nonlocal_bind=1");
  }
  GatewayOptions bounded = options();
  bounded.bind = asio::ip::address_v6::any();  // IPv4 peers too, as ::ffff:a.b.c.d
  bounded.limits.first_use_registrations = 1;
  bounded.limits.first_use_site_registrations = 3;
  bounded.limits.first_use_period = std::chrono::hours(1);
  bounded.limits.tracked_sources = 8;
  GatewayUnderTest gateway(bounded);
  std::uint32_t device = 1000;

  // The networks of one /48 and the addresses of one /24, far more than the tables hold:
  // each site's quota, then refusals.
  const auto flood = [&](const auto& connect, const char* pattern) {
    std::vector<int> statuses;
    for (int i = 1; i <= 20; ++i) {
      auto peer = connect(gateway, fmt::format(fmt::runtime(pattern), i));
      statuses.push_back(register_status(*peer, ++device));
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 3) << pattern;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 1), 17) << pattern;
  };
  flood(connect_v6_from, "2001:db8:1:{:x}::1");
  flood(connect_from, "127.0.7.{}");

  // A new host from another /24 and one from another /48 register; the flooded sites stay
  // shut for their period.
  auto fresh_v4 = connect_from(gateway, "127.0.0.2");
  EXPECT_EQ(register_status(*fresh_v4, ++device), 0);
  auto other_site = connect_v6_from(gateway, "2001:db8:2:1::1");
  EXPECT_EQ(register_status(*other_site, ++device), 0);
  auto same_site = connect_v6_from(gateway, "2001:db8:1:ff::1");
  EXPECT_EQ(register_status(*same_site, ++device), 1);
  auto same_v4_site = connect_from(gateway, "127.0.7.255");
  EXPECT_EQ(register_status(*same_v4_site, ++device), 1);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM devices"), "8");
  EXPECT_EQ(rows_of("register_deny"), kPerKind);
}

TEST_F(StrangerWritesTest, PasswordChecksOneSourceQueuesDoNotKeepAnotherSignInWaiting) {
  GatewayOptions one_check = options();
  one_check.limits.password_checks = 1;
  GatewayUnderTest gateway(one_check);
  const AsyncGate& checks = gateway.state().password_checks;
  // Sign-ins of names that do not exist (each a pair of its own, none throttled) from one
  // source, all queued behind the one check running.
  constexpr std::size_t kFlood = 20;
  std::vector<std::unique_ptr<RawPeer>> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(connect_from(gateway, "127.0.8.1"));
    ASSERT_TRUE(flood.back()->send(
        protocol::make_frame(protocol::LoginReq{fmt::format("nobody-{}", i), "x"})));
  }
  ASSERT_TRUE(eventually([&] { return checks.waiting() >= kFlood / 2; }, kSlowWait))
      << checks.waiting();
  // The flood's answers so far, and those that come while the user signs in.
  std::vector<bool> answered(kFlood, false);
  const auto collect = [&] {
    std::size_t count = 0;
    for (std::size_t i = 0; i < kFlood; ++i) {
      pollfd waiting{flood[i]->fd(), POLLIN, 0};
      if (!answered[i] && ::poll(&waiting, 1, 0) == 1) {
        EXPECT_TRUE(next_frame_of(*flood[i], FrameType::LoginAck));
        answered[i] = true;
      }
      count += answered[i] ? 1 : 0;
    }
    return count;
  };
  const std::size_t before = collect();
  const std::size_t queued = checks.waiting();

  auto user = connect_from(gateway, "127.0.8.2");
  auto ack = sign_in(*user, "driver", "revird");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, 0);
  // First come first served, the user would have waited for every check queued before it;
  // in turns it waits for the one running (and what a busy machine lets slip past meanwhile).
  const std::size_t during = collect() - before;
  EXPECT_LE(during, 3u) << queued << " checks were queued when the user came";
  for (std::size_t i = 0; i < kFlood; ++i) {
    if (answered[i]) continue;
    auto refused = next_frame_of(*flood[i], FrameType::LoginAck, kSlowWait);
    ASSERT_TRUE(refused) << i;
    EXPECT_EQ(protocol::LoginAck::decode(refused->payload)->status, 1);
  }
}

}  // namespace
}  // namespace ov::gateway
