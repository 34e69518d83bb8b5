// Session records across restarts of the gateway, on one real database file: the ids of a new
// run go on after the recorded ones, no row of an earlier run is replaced, and what an earlier
// run left open is ended when the next one starts.

#include "gateway/server/session_history.h"

#include <gtest/gtest.h>

#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using testsupport::RawPeer;

/// Pairs both bridge connections of `session`, sends `up` bytes one way and ends both.
void relay_and_end(const GatewayUnderTest& gateway, std::uint32_t session, std::size_t up) {
  auto [ctrl, host] = pair_bridge(gateway, session);
  ASSERT_TRUE(ctrl->send_bytes(Bytes(up, 'u')));
  ASSERT_TRUE(host->read_bytes(up, kWait));
  ctrl->shutdown_send();
  host->shutdown_send();
  ASSERT_TRUE(ctrl->wait_closed(kWait));
  ASSERT_TRUE(host->wait_closed(kWait));
}

TEST(SessionHistoryTest, ARestartGoesOnAfterTheRecordedIdsAndEndsWhatWasLeftOpen) {
  testsupport::ScratchDir dir;
  auto store = open_shared_store((dir.path() / "gateway.db").string());
  GatewayOptions options;
  options.store = store;
  options.timing.silence_limit = std::chrono::hours(1);
  {
    log::testing::Capture log("ov_gateway");
    GatewayUnderTest first(options);
    auto host = register_host(first, 7);
    auto controller = first.connect();
    EXPECT_EQ(open_session(*controller, *host, 7), 1u);  // never paired
    EXPECT_EQ(open_session(*controller, *host, 7), 2u);
    relay_and_end(first, 2, 1000);
    ASSERT_TRUE(log.wait_for("会话 2 桥接结束：主控→被控 1000B", kWait));
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          auto rows = store->recent_sessions(1);
          return rows && !rows->empty() && rows->front().end_reason == "normal";
        },
        kSlowWait));
  }

  log::testing::Capture log("ov_gateway");
  GatewayUnderTest second(options);
  EXPECT_TRUE(log.contains("上次运行遗留 1 条未结束的会话记录，已记为结束（gateway_restart）"));
  auto host = register_host(second, 8);
  auto controller = second.connect();
  EXPECT_EQ(open_session(*controller, *host, 8), 3u) << "ids go on after the recorded ones";

  auto rows = store->recent_sessions(-1);
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 3u);
  const SessionRow& third = (*rows)[0];
  const SessionRow& relayed = (*rows)[1];
  const SessionRow& left_open = (*rows)[2];
  EXPECT_EQ(third.session_id, 3);
  EXPECT_EQ(third.device_id, 8);
  EXPECT_FALSE(third.end_reason);
  EXPECT_EQ(relayed.session_id, 2);
  EXPECT_EQ(relayed.device_id, 7);
  EXPECT_EQ(relayed.bytes_up, 1000);
  EXPECT_EQ(relayed.bytes_down, 0);
  EXPECT_EQ(relayed.end_reason, "normal");
  EXPECT_EQ(left_open.session_id, 1);
  EXPECT_EQ(left_open.device_id, 7);
  EXPECT_TRUE(left_open.ended_at);
  EXPECT_FALSE(left_open.bytes_up) << "what it carried is not known";
  EXPECT_EQ(left_open.end_reason, kRestartEndReason);
}

TEST(SessionHistoryTest, TheNextIdFollowsTheLargestRecordedOneWithinTheU32Range) {
  testsupport::ScratchDir dir;
  auto store = Store::open((dir.path() / "gateway.db").string());
  ASSERT_TRUE(store) << store.error().chain();
  EXPECT_EQ(resume_session_history(*store), 1u);
  ASSERT_TRUE(store->start_session(41, 0, 7, "bridged"));
  ASSERT_TRUE(store->start_session(9, 0, 7, "bridged"));
  EXPECT_EQ(resume_session_history(*store), 42u);
  ASSERT_TRUE(store->start_session(4294967295u, 0, 7, "bridged"));
  EXPECT_EQ(resume_session_history(*store), 1u) << "past the largest u32 the count starts over";
  // The rows left open were ended by the first call; later calls find none.
  auto rows = store->recent_sessions(-1);
  ASSERT_TRUE(rows);
  for (const SessionRow& row : *rows) EXPECT_EQ(row.end_reason, kRestartEndReason);
}

}  // namespace
}  // namespace ov::gateway
