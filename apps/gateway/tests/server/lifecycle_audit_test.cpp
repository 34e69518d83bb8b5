// The audit rows the gateway writes as devices leave and sessions end, on a real database
// file through the real server: "offline" for a device whose connection ended and for one
// whose heartbeats stopped, "session_end" with the byte counts or the relay's error, and
// "session_abort" when the controller side cannot be told that its bridge is connected, and
// the session rows' own ends.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <thread>

#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/server/stored_gateway_test.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using testsupport::eventually;
using testsupport::RawPeer;

class LifecycleAuditTest : public StoredGatewayTest {
 protected:
  /// The audit rows of `action` as (actor, detail), oldest first.
  RawRows rows_of(const std::string& action) {
    return raw_.rows("SELECT actor, detail FROM audit_events WHERE action = '" + action +
                     "' ORDER BY id");
  }

  /// Waits until there are `count` rows of `action`.
  bool wait_rows(const std::string& action, std::size_t count) {
    return eventually([&] { return rows_of(action).size() >= count; }, kSlowWait);
  }

  GatewayUnderTest gateway_{[this] {
    GatewayOptions options;
    options.store = store_;
    // Long enough for a device that is closed at once to be seen closing, not falling silent.
    options.timing.silence_limit = std::chrono::milliseconds(1500);
    options.timing.bridge_stall = std::chrono::seconds(3);
    return options;
  }()};
};

TEST_F(LifecycleAuditTest, ADeviceLeavingIsRecordedOnceWithItsCause) {
  auto leaving = register_host(gateway_, 7, host_key(), "leaving");
  auto silent = register_host(gateway_, 8, host_key(), "silent");
  ASSERT_TRUE(wait_rows("register", 2));
  leaving->close();
  // The silent one sends no heartbeat: the reaper takes it within the short test timers.
  ASSERT_TRUE(wait_rows("offline", 2));
  ASSERT_TRUE(log_.wait_for("设备 8(silent) 心跳超时，标记离线并移除", kSlowWait));
  silent->close();
  // A device already reaped leaves no second row when its connection then ends.
  auto marker = register_host(gateway_, 9);
  marker->close();
  ASSERT_TRUE(wait_rows("offline", 3));
  RawRows offline = rows_of("offline");
  std::ranges::sort(offline);
  EXPECT_EQ(
      offline,
      (RawRows{{"device-7", "连接断开"}, {"device-8", "心跳超时"}, {"device-9", "连接断开"}}));
}

TEST_F(LifecycleAuditTest, ARelayedSessionsEndCarriesItsCountsOrItsError) {
  auto host = register_host(gateway_, 7);
  auto controller = gateway_.connect();

  const std::uint32_t normal = open_session(*controller, *host, 7);
  {
    auto [ctrl, host_side] = pair_bridge(gateway_, normal);
    ASSERT_TRUE(ctrl->send_bytes(Bytes(1000, 'u')));
    ASSERT_TRUE(host_side->read_bytes(1000, kWait));
    ASSERT_TRUE(host_side->send_bytes(Bytes(500, 'd')));
    ASSERT_TRUE(ctrl->read_bytes(500, kWait));
    ctrl->shutdown_send();
    host_side->shutdown_send();
    ASSERT_TRUE(wait_rows("session_end", 1));
  }
  const std::uint32_t failed = open_session(*controller, *host, 7);
  {
    auto [ctrl, host_side] = pair_bridge(gateway_, failed);
    reset_connection(*host_side);
    ASSERT_TRUE(wait_rows("session_end", 2));
  }
  const RawRows ends = rows_of("session_end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0],
            (std::vector<std::string>{"gateway", fmt::format("session {}: 1000B↑ 500B↓", normal)}));
  EXPECT_EQ(ends[1][0], "gateway");
  EXPECT_EQ(ends[1][1], fmt::format("session {}: Connection reset by peer", failed));
  ASSERT_TRUE(eventually(
      [&] {
        return raw_.value("SELECT COUNT(*) FROM sessions WHERE end_reason IS NOT NULL") == "2";
      },
      kSlowWait));
  EXPECT_EQ(raw_.rows("SELECT session_id, bytes_up, bytes_down, end_reason FROM sessions ORDER BY "
                      "session_id"),
            (RawRows{{std::to_string(normal), "1000", "500", "normal"},
                     {std::to_string(failed), "0", "0", "error"}}));
}

TEST_F(LifecycleAuditTest, ABridgeWhoseHostDoesNotReadEndsAsStalledWithOneLineAndItsRow) {
  auto host = register_host(gateway_, 7);
  auto controller = gateway_.connect();
  const std::uint32_t session = open_session(*controller, *host, 7);
  auto [ctrl, host_side] = pair_bridge(gateway_, session);
  // The host side never reads: the controller pushes until every buffer on the way is full.
  RawPeer* pushing = ctrl.get();
  std::jthread pusher([pushing] {
    const Bytes chunk(1 << 20, 'u');
    for (int i = 0; i < 64 && pushing->send_bytes(chunk); ++i) {
    }
  });
  const std::string line = fmt::format("会话 {} 桥接结束（停滞：3 秒无进展）", session);
  const bool ended = log_.wait_for(line, kSlowWait);
  ::shutdown(ctrl->fd(), SHUT_RDWR);  // a push still blocked gives up
  ASSERT_TRUE(ended) << "a bridge whose host never reads is held for ever";
  ASSERT_TRUE(wait_rows("session_end", 1));
  EXPECT_EQ(rows_of("session_end"),
            (RawRows{{"gateway", fmt::format("session {}: 停滞：3 秒无进展", session)}}));
  const std::string reason =
      fmt::format("SELECT end_reason FROM sessions WHERE session_id = {}", session);
  EXPECT_TRUE(eventually([&] { return raw_.value(reason) == "stalled"; }, kSlowWait))
      << raw_.value(reason);
  // What it carried until it stalled (every buffer on the way to the host) is recorded.
  const RawRows counts = raw_.rows(
      fmt::format("SELECT bytes_up, bytes_down FROM sessions WHERE session_id = {}", session));
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_GT(std::stoll(counts[0][0]), 0) << "a stalled end records the bytes moved";
  EXPECT_EQ(counts[0][1], "0");
  const auto texts = log_.texts();
  EXPECT_EQ(std::ranges::count_if(texts,
                                  [&](const std::string& text) {
                                    return text.find(fmt::format("会话 {} ", session)) !=
                                               std::string::npos &&
                                           text.find("桥接结束") != std::string::npos;
                                  }),
            1);
}

TEST_F(LifecycleAuditTest, AControllerSideGoneBeforeItsAcknowledgementAbortsTheSession) {
  auto host = register_host(gateway_, 7);
  auto controller = gateway_.connect();
  const std::uint32_t session = open_session(*controller, *host, 7);
  EXPECT_TRUE(abort_pairing(gateway_, session)) << "the host side is closed without an answer";
  ASSERT_TRUE(wait_rows("session_abort", 1));
  EXPECT_EQ(rows_of("session_abort"),
            (RawRows{{"gateway", fmt::format("session {}: 接线失败", session)}}));
  EXPECT_TRUE(log_.contains(fmt::format("会话 {} 接线应答写入失败，放弃", session)));
  EXPECT_TRUE(rows_of("session_end").empty());
  const std::string reason =
      fmt::format("SELECT end_reason FROM sessions WHERE session_id = {}", session);
  EXPECT_TRUE(eventually([&] { return raw_.value(reason) == "aborted"; }, kSlowWait))
      << "its row ends in this run: " << raw_.value(reason);
}

}  // namespace
}  // namespace ov::gateway
