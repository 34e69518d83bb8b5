// The gateway with a real database file under what anyone can send it: guessing one user's
// password from one address, names as long as a frame allows, and floods of failures that
// must not fill the audit trail.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/peer_text.h"
#include "gateway/server/failure_audit_rows.h"
#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"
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

class HostileInputTest : public ::testing::Test {
 protected:
  HostileInputTest() {
    EXPECT_TRUE(store_->add_user("driver", "revird", "operator"));
    EXPECT_TRUE(store_->add_user("walker", "reklaw", "operator"));
  }

  GatewayOptions options() const {
    GatewayOptions options;
    options.store = store_;
    options.timing.silence_limit = std::chrono::hours(1);
    options.timing.first_frame_wait = std::chrono::seconds(30);
    return options;
  }

  /// The DeviceList that answers the built-in administrator on a new connection.
  std::optional<protocol::Frame> list_as_admin(const GatewayUnderTest& gateway) {
    auto peer = gateway.connect();
    if (!peer->send(list_frame(admin_token()))) return std::nullopt;
    return next_frame_of(*peer, FrameType::DeviceList, kSlowWait);
  }

  log::testing::Capture log_{"ov_gateway"};
  testsupport::ScratchDir dir_;
  std::string db_ = (dir_.path() / "gateway.db").string();
  std::shared_ptr<const Store> store_ = open_shared_store(db_);
  RawDb raw_{db_};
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

}  // namespace
}  // namespace ov::gateway
