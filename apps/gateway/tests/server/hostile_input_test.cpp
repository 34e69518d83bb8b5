// The gateway with a real database file under what anyone can send it: guessing one user's
// password from one address, names as long as a frame allows, and floods of failures that
// must not fill the audit trail.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/peer_text.h"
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
using Clock = std::chrono::steady_clock;
using protocol::FrameType;
using testsupport::count_containing;
using testsupport::eventually;
using testsupport::RawPeer;

/// The most bytes a cut peer text takes: the limit and the ellipsis.
constexpr std::size_t kCutText = kPeerTextLimit + std::string_view("…").size();

class HostileInputTest : public StoredGatewayTest {
 protected:
  HostileInputTest() {
    EXPECT_TRUE(store_->add_user("driver", "revird", "operator"));
    EXPECT_TRUE(store_->add_user("walker", "reklaw", "operator"));
  }

  /// The DeviceList that answers the built-in administrator on a new connection.
  std::optional<protocol::Frame> list_as_admin(const GatewayUnderTest& gateway) {
    auto peer = gateway.connect();
    if (!peer->send(list_frame(admin_token()))) return std::nullopt;
    return next_frame_of(*peer, FrameType::DeviceList, kSlowWait);
  }
};

TEST_F(HostileInputTest, GuessingOneNameFromOneAddressIsHeldBackWhileOthersSignInAsUsual) {
  constexpr auto kLock = std::chrono::seconds(4);
  GatewayOptions slow = options();
  slow.limits.sign_in.free_failures = 2;
  slow.limits.sign_in.first_delay = kLock;
  slow.limits.sign_in.delay_cap = kLock;
  GatewayUnderTest gateway(slow);
  auto guesser = connect_from(gateway, "127.0.0.1");
  for (int i = 0; i < 2; ++i) {
    auto ack = sign_in(*guesser, "driver", fmt::format("guess-{}", i));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 1);
  }
  // The third failure locks the pair; its refusal is held back until the lock ends.
  const auto third_sent = Clock::now();
  ASSERT_TRUE(guesser->send(protocol::make_frame(protocol::LoginReq{"driver", "guess-2"})));
  ASSERT_TRUE(
      eventually([&] { return count_containing(log_, "用户 driver 登录失败") == 3; }, kSlowWait));

  // While it is locked not even the right password is looked at from that address: the usual
  // refusal, when the lock ends.
  auto same_address = connect_from(gateway, "127.0.0.1");
  auto refused = sign_in(*same_address, "driver", "revird");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (protocol::LoginAck{1, 0, std::nullopt}));
  EXPECT_TRUE(log_.contains("用户 driver 登录尝试过频（127.0.0.1:"));
  auto third = next_frame_of(*guesser, FrameType::LoginAck, kSlowWait);
  ASSERT_TRUE(third);
  EXPECT_GE(Clock::now() - third_sent, kLock);

  // Another address, another name from the same address, and (the lock over) the right
  // password from the guessing address all sign in.
  for (const auto& [source, user, password] :
       {std::tuple{"127.0.0.2", "driver", "revird"}, std::tuple{"127.0.0.1", "walker", "reklaw"},
        std::tuple{"127.0.0.1", "driver", "revird"}}) {
    auto peer = connect_from(gateway, source);
    auto ack = sign_in(*peer, user, password);
    ASSERT_TRUE(ack) << source << " " << user;
    EXPECT_EQ(ack->status, 0) << source << " " << user;
  }
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM audit_events WHERE action = 'login_fail' AND "
                       "detail LIKE '%（尝试过频，未校验）'"),
            "1");
}

TEST_F(HostileInputTest, GuessingFromManyAddressesOfOneIPv6NetworkIsSlowedAsFromOneAddress) {
  // Thirty addresses of one /64 on the loopback of a namespace of the test's own.
  if (!testsupport::in_netns_rerun()) {
    return testsupport::rerun_in_private_netns(
        "for i in $(seq 1 30); do ip -6 addr add 2001:db8:7:7::$i/128 dev lo nodad || exit 1; "
        "done");
  }
  GatewayOptions v6 = options();
  v6.bind = asio::ip::address_v6::loopback();
  v6.limits.sign_in.free_failures = 3;
  v6.limits.sign_in.first_delay = std::chrono::milliseconds(300);
  v6.limits.sign_in.delay_cap = std::chrono::milliseconds(300);
  v6.limits.failure_audit.period = std::chrono::hours(1);
  GatewayUnderTest gateway(v6);
  // All at once, as a patient attacker with a whole network would.
  std::vector<std::unique_ptr<RawPeer>> guessers;
  for (int i = 1; i <= 30; ++i) {
    guessers.push_back(connect_v6_from(gateway, fmt::format("2001:db8:7:7::{}", i)));
  }
  guess_at_once(guessers, "driver");
  // The network is one source: its first failures are checked and get rows, the rest are
  // refused unchecked and folded into its summary.
  EXPECT_TRUE(log_.contains("用户 driver 登录尝试过频（[2001:db8:7:7::"));
  EXPECT_LE(count_containing(log_, "用户 driver 登录失败（口令错误或账号禁用"), 5u);
  flush_failure_audit(gateway.state());
  EXPECT_LE(std::stoul(raw_.value("SELECT COUNT(*) FROM audit_events WHERE action = 'login_fail'")),
            6u);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM audit_events WHERE detail LIKE "
                       "'from 2001:db8:7:7::/64: 另有 % 次（已合并）'"),
            "1");
}

TEST_F(HostileInputTest, NamesAsLongAsAFrameAllowsAreCutSoTheListStillFitsItsFrame) {
  GatewayUnderTest gateway(options());
  std::vector<std::unique_ptr<RawPeer>> hosts;
  for (std::uint32_t id = 1000; id < 1070; ++id) {
    hosts.push_back(register_host(gateway, id, host_key(), std::string(65000, 'n')));
  }
  auto frame = list_as_admin(gateway);
  ASSERT_TRUE(frame) << "the list reaches the caller";
  auto list = protocol::DeviceList::decode(frame->payload);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries.size(), 70u);
  for (const auto& entry : list->entries) {
    EXPECT_LE(entry.name.size(), kCutText);
    EXPECT_TRUE(entry.name.starts_with("nnnn") && entry.name.ends_with("…"));
  }
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM devices"), "70");
  EXPECT_LE(std::stoul(raw_.value("SELECT MAX(LENGTH(CAST(name AS BLOB))) FROM devices")),
            kCutText);
  EXPECT_LE(std::stoul(raw_.value("SELECT MAX(LENGTH(CAST(detail AS BLOB))) FROM audit_events "
                                  "WHERE action = 'register'")),
            kCutText + 32);
}

TEST_F(HostileInputTest, AListLongerThanItsFrameIsCutToWhatFitsWithOneWarning) {
  GatewayOptions small_frames = options();
  small_frames.limits.device_list_payload = 1200;
  GatewayUnderTest gateway(small_frames);
  std::vector<std::unique_ptr<RawPeer>> hosts;
  for (std::uint32_t id = 1; id <= 12; ++id) {
    hosts.push_back(register_host(gateway, id, host_key(), std::string(100, 'a' + id)));
  }
  for (int i = 0; i < 3; ++i) {
    auto frame = list_as_admin(gateway);
    ASSERT_TRUE(frame);
    auto list = protocol::DeviceList::decode(frame->payload);
    ASSERT_TRUE(list);
    ASSERT_FALSE(list->entries.empty());
    EXPECT_LT(list->entries.size(), 12u);
    EXPECT_LE(frame->payload.size(), 1200u);
    // Nothing more would have fitted: every entry takes as much as the first.
    const std::size_t entry = protocol::DeviceList{{list->entries.front()}}.encode().size() - 2;
    EXPECT_GT(frame->payload.size() + entry, 1200u);
  }
  EXPECT_EQ(count_containing(log_, "设备列表超出单帧上限 1200 字节，只返回前 "), 1u);
  EXPECT_TRUE(log_.contains("台（共 12 台，用户 bootstrap-admin）"));
}

TEST_F(HostileInputTest, FailuresFromOneAddressAreFoldedIntoASummaryRowAndNamesAreCut) {
  GatewayOptions folding = options();
  folding.limits.failure_audit.rows = 3;
  // No period ends during the test: the summaries are written as a stopping server does.
  folding.limits.failure_audit.period = std::chrono::hours(1);
  GatewayUnderTest gateway(folding);
  auto host = register_host(gateway, 7);
  for (const auto& [source, tries] : {std::pair{"127.0.0.1", 20}, std::pair{"127.0.0.2", 2}}) {
    auto stranger = connect_from(gateway, source);
    for (int i = 0; i < tries; ++i) {
      ASSERT_TRUE(stranger->send(connect_req_frame(7, admin_token("guessed"))));
      ASSERT_TRUE(next_frame_of(*stranger, FrameType::ConnectAck, kSlowWait)) << source << " " << i;
    }
  }
  auto guesser = connect_from(gateway, "127.0.0.1");
  for (char c = 'a'; c < 'e'; ++c) {
    auto ack = sign_in(*guesser, std::string(65000, c), "wrong");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 1);
  }
  flush_failure_audit(gateway.state());

  EXPECT_EQ(raw_.rows("SELECT actor, action, detail FROM audit_events WHERE detail LIKE "
                      "'%（已合并）' ORDER BY action"),
            (RawRows{{"anonymous", "conn_deny", "from 127.0.0.1: 另有 17 次（已合并）"},
                     {"anonymous", "login_fail", "from 127.0.0.1: 另有 1 次（已合并）"}}));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM audit_events WHERE action = 'conn_deny' AND detail = "
                       "'bad token → device 7'"),
            "5");
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM audit_events WHERE action = 'login_fail' AND detail "
                       "LIKE 'from 127.0.0.1:%' AND detail NOT LIKE '%（已合并）'"),
            "3");
  EXPECT_LE(std::stoul(raw_.value("SELECT MAX(LENGTH(CAST(actor AS BLOB))) FROM audit_events")),
            kCutText);
  EXPECT_EQ(count_containing(log_, "登录失败（口令错误或账号禁用"), 3u);
  EXPECT_TRUE(log_.contains("127.0.0.1 另有 17 次 conn_deny，已合并为一条审计记录"));
}

TEST_F(HostileInputTest, SummariesAreWrittenAsTheirPeriodsEnd) {
  GatewayOptions folding = options();
  folding.limits.failure_audit.rows = 1;
  folding.limits.failure_audit.period = std::chrono::milliseconds(200);
  GatewayUnderTest gateway(folding);
  auto stranger = gateway.connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stranger->send(connect_req_frame(7, admin_token("guessed"))));
    ASSERT_TRUE(next_frame_of(*stranger, FrameType::ConnectAck, kSlowWait));
  }
  // However the periods fall, the rows of their own and the summaries add up to every try.
  const auto tries_recorded = [&] {
    std::size_t tries = 0;
    for (const auto& row :
         raw_.rows("SELECT detail FROM audit_events WHERE action = 'conn_deny'")) {
      unsigned folded = 0;
      tries += std::sscanf(row[0].c_str(), "from 127.0.0.1: 另有 %u 次", &folded) == 1 ? folded : 1;
    }
    return tries;
  };
  EXPECT_TRUE(eventually([&] { return tries_recorded() == 3; }, kSlowWait));
}

TEST_F(HostileInputTest, FirstUseRegistrationsAreBoundedPerSourceAndProveNothingBeyondThemselves) {
  GatewayOptions bounded = options();
  bounded.limits.first_use_registrations = 3;
  bounded.limits.first_use_period = std::chrono::hours(1);
  bounded.limits.unauthenticated_per_source = 4;
  bounded.timing.unauthenticated_wait = std::chrono::milliseconds(1500);
  GatewayUnderTest gateway(bounded);
  const auto stranger_key = [](std::uint32_t id) {
    Bytes32 key{};
    key.fill(static_cast<std::uint8_t>(id));
    return key;
  };
  // Strangers' devices from one address: the first three are taken on trust.
  std::vector<std::unique_ptr<RawPeer>> strangers;
  std::vector<int> statuses;
  for (std::uint32_t id = 500; id < 506; ++id) {
    auto peer = connect_from(gateway, "127.0.0.7");
    ASSERT_TRUE(peer->send(register_frame(id, stranger_key(id))));
    auto ack_frame = next_frame_of(*peer, FrameType::RegisterAck, kSlowWait);
    ASSERT_TRUE(ack_frame) << id;
    auto ack = protocol::RegisterAck::decode(ack_frame->payload);
    ASSERT_TRUE(ack);
    statuses.push_back(ack->status);
    if (ack->status == 0) strangers.push_back(std::move(peer));
    if (strangers.size() == 3) break;
  }
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0}));
  // The fourth from that address is refused with the usual status and closed, with its row.
  auto fourth = connect_from(gateway, "127.0.0.7");
  ASSERT_TRUE(fourth->send(register_frame(509, stranger_key(9))));
  auto refused = next_frame_of(*fourth, FrameType::RegisterAck, kSlowWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(protocol::RegisterAck::decode(refused->payload)->status, 1);
  EXPECT_TRUE(fourth->wait_closed(kWait));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM devices"), "3");
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM audit_events WHERE action = 'register_deny'"), "1");

  // They stay in their address's share of places, but not among the unauthenticated ones,
  // and their time to prove themselves does not run out: they are registered hosts.
  const auto& counts = *gateway.state().connections;
  EXPECT_TRUE(eventually([&] { return counts.unproven() == 0; })) << counts.unproven();
  EXPECT_TRUE(eventually([&] { return counts.unproven_from("127.0.0.7") == 3; }));
  auto last_place = connect_from(gateway, "127.0.0.7");
  ASSERT_TRUE(
      eventually([&] { return gateway.state().connections->unproven_from("127.0.0.7") == 4; }));
  // The share is full: a newcomer from the address takes the place of the oldest host taken
  // on trust, whose registration goes with its connection, not of another connection.
  auto over = connect_from(gateway, "127.0.0.7");
  EXPECT_TRUE(strangers.front()->wait_closed(kWait));
  EXPECT_TRUE(eventually([&] { return !gateway.state().devices.route(500); }));
  EXPECT_FALSE(over->wait_closed(100ms));
  EXPECT_FALSE(last_place->wait_closed(10ms));
  EXPECT_EQ(counts.trusted_evicted(), 1u);
  std::this_thread::sleep_for(bounded.timing.unauthenticated_wait + 500ms);
  for (std::uint32_t id = 501; id < 503; ++id) EXPECT_TRUE(gateway.state().devices.route(id)) << id;
  EXPECT_FALSE(strangers[1]->wait_closed(100ms));
  // Back with the key recorded on its first use, the displaced host is proven: its
  // connection leaves the address's share.
  auto known = register_host(gateway, 500, stranger_key(500));
  EXPECT_EQ(gateway.state().connections->unproven_from("127.0.0.1"), 0u);

  // Another address has its own quota.
  auto elsewhere = connect_from(gateway, "127.0.0.8");
  ASSERT_TRUE(elsewhere->send(register_frame(600, stranger_key(60))));
  auto ack = next_frame_of(*elsewhere, FrameType::RegisterAck, kSlowWait);
  ASSERT_TRUE(ack);
  EXPECT_EQ(protocol::RegisterAck::decode(ack->payload)->status, 0);
}

TEST_F(HostileInputTest, AFirstUseRegistrationRefusedByTheQuotaLeavesTheDeviceFreeToRegister) {
  GatewayOptions bounded = options();
  bounded.limits.first_use_registrations = 1;
  bounded.limits.first_use_period = std::chrono::hours(1);
  bounded.timing.registration_spacing = std::chrono::hours(1);
  GatewayUnderTest gateway(bounded);
  const auto status_of = [&](const std::string& source, std::uint32_t id) {
    Bytes32 key{};
    key.fill(static_cast<std::uint8_t>(id));
    auto peer = connect_from(gateway, source);
    if (!peer->send(register_frame(id, key))) return -1;
    auto ack = next_frame_of(*peer, FrameType::RegisterAck, kSlowWait);
    if (!ack) return -1;  // closed without an answer
    auto decoded = protocol::RegisterAck::decode(ack->payload);
    return decoded ? int{decoded->status} : -1;
  };
  EXPECT_EQ(status_of("127.0.0.7", 700), 0);
  EXPECT_EQ(status_of("127.0.0.7", 701), 1) << "past the address's quota";
  // Nothing was served for it, so nothing spaces its next registration.
  EXPECT_EQ(status_of("127.0.1.7", 701), 0);
  EXPECT_FALSE(log_.contains("设备 701 注册过频"));
}

}  // namespace
}  // namespace ov::gateway
