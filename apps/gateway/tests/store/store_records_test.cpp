/*
 * Tests the session and audit records of Store: what starting and ending a session may change, how
 * a free session id is found with wraparound, listing order and limits, saturation of byte counts,
 * and how failed audit writes are handled. Every case uses StoreTest, so timestamps come from the
 * clock set with set_now and whole rows can be compared exactly.
 */
#include "gateway/store/store.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "gateway/tests/store_fixture.h"
#include "log/testing.h"

namespace ov::gateway {
namespace {

using testing::RawRows;
using testing::StoreTest;

// Starting id 1 again fails. The row keeps its first user 5, device 100, start time and the end
// recorded earlier.
TEST_F(StoreTest, StartingASessionIdAgainFailsAndKeepsTheRecordedRow) {
  ASSERT_TRUE(store_.start_session(1, 5, 100, "bridged"));
  ASSERT_TRUE(store_.end_session(1, 10, 20, "normal"));
  set_now(testing::kFixtureStart + 5);
  EXPECT_FALSE(store_.start_session(1, 0, 200, "bridged"));
  EXPECT_EQ(store_.recent_sessions(20),
            (std::vector<SessionRow>{{1, 5, 100, "bridged", testing::kFixtureStart,
                                      testing::kFixtureStart, 10, 20, "normal"}}));
}

// A second end_session succeeds but changes nothing. The later time, zero counts and "aborted"
// never reach the row.
TEST_F(StoreTest, EndingASessionAgainKeepsItsFirstEnd) {
  ASSERT_TRUE(store_.start_session(1, 5, 100, "bridged"));
  ASSERT_TRUE(store_.end_session(1, 10, 20, "normal"));
  set_now(testing::kFixtureStart + 5);
  ASSERT_TRUE(store_.end_session(1, 0, 0, "aborted"));
  EXPECT_EQ(store_.recent_sessions(20),
            (std::vector<SessionRow>{{1, 5, 100, "bridged", testing::kFixtureStart,
                                      testing::kFixtureStart, 10, 20, "normal"}}));
}

// Taken ids are 1, 2, 5, 6, 7, L-1 and L, where L is the largest. From 3 the result is 3, which is
// free. From 5 it steps past 6 and 7 to 8. From L-1 it wraps to 1, 2 and the now taken 3, landing
// on 4. From L it lands on 9. From 0 it lands on 10. Id 0 is never written.
TEST_F(StoreTest, ASessionStartedFromATakenIdGoesUnderTheNextFreeOneWrappingPastTheLargest) {
  constexpr std::uint32_t kLargest = 4294967295u;
  for (std::uint32_t id : {5u, 6u, 7u, 1u, 2u, kLargest - 1, kLargest}) {
    ASSERT_TRUE(store_.start_session(id, 1, 100, "bridged")) << id;
    ASSERT_TRUE(store_.end_session(id, 1, 1, "normal")) << id;
  }
  struct Case {
    std::uint32_t from;
    std::uint32_t written;
  };
  for (const Case& c :
       {Case{3, 3}, Case{5, 8}, Case{kLargest - 1, 4}, Case{kLargest, 9}, Case{0, 10}}) {
    EXPECT_EQ(store_.start_session_from(c.from, 2, 200, "bridged"), c.written) << c.from;
  }
  // The earlier rows keep their ends; the new ones are open.
  auto rows = store_.recent_sessions(-1);
  ASSERT_TRUE(rows);
  for (const SessionRow& row : *rows) {
    // Rows from the first loop have user 1 and were ended. Those from start_session_from have user
    // 2 and stay open.
    EXPECT_EQ(row.end_reason.has_value(), row.user_id == 1) << row.session_id;
  }
}

// The largest id wins whatever the insert order, so 4294967295 comes out above 7 and 3.
TEST_F(StoreTest, TheLastSessionIdIsTheLargestRecordedOne) {
  const auto last = [this] { return store_.last_session_id().value_or(-1); };
  EXPECT_EQ(last(), std::nullopt);
  ASSERT_TRUE(store_.start_session(7, 1, 100, "bridged"));
  ASSERT_TRUE(store_.start_session(4294967295u, 1, 100, "bridged"));
  ASSERT_TRUE(store_.start_session(3, 1, 100, "bridged"));
  EXPECT_EQ(last(), 4294967295);
}

// end_open_sessions returns how many it closed: 1 and 3 here, then 0 on the second call. Closed
// rows get the current time, the given reason and NULL byte counts. Session 2 keeps its own end.
TEST_F(StoreTest, EndingOpenSessionsLeavesEndedOnesAsTheyWere) {
  ASSERT_TRUE(store_.start_session(1, 1, 100, "bridged"));
  ASSERT_TRUE(store_.start_session(2, 1, 100, "bridged"));
  ASSERT_TRUE(store_.start_session(3, 1, 100, "bridged"));
  ASSERT_TRUE(store_.end_session(2, 5, 6, "normal"));
  set_now(testing::kFixtureStart + 60);
  EXPECT_EQ(store_.end_open_sessions("gateway_restart"), 2);
  EXPECT_EQ(store_.end_open_sessions("gateway_restart"), 0);
  const auto ended = [](std::int64_t id, std::int64_t at, std::optional<std::int64_t> up,
                        std::optional<std::int64_t> down, std::string reason) {
    return SessionRow{id, 1, 100, "bridged", testing::kFixtureStart, at, up, down, reason};
  };
  EXPECT_EQ(
      store_.recent_sessions(-1),
      (std::vector<SessionRow>{
          ended(3, testing::kFixtureStart + 60, std::nullopt, std::nullopt, "gateway_restart"),
          ended(2, testing::kFixtureStart, 5, 6, "normal"),
          ended(1, testing::kFixtureStart + 60, std::nullopt, std::nullopt, "gateway_restart")}));
}

// Rows come newest id first, and 4294967295 sorts as a number above 3 and 2. A limit of 0 gives
// nothing and -1 gives every row. Ending unknown id 99 succeeds without writing anything.
TEST_F(StoreTest, RecentSessionsRunFromTheHighestIdWithTheLimit) {
  ASSERT_TRUE(store_.start_session(2, 1, 100, "bridged"));
  ASSERT_TRUE(store_.start_session(4294967295u, 1, 4294967295u, "bridged"));
  ASSERT_TRUE(store_.start_session(3, 2, 300, "bridged"));
  set_now(testing::kFixtureStart + 9);
  ASSERT_TRUE(store_.end_session(2, 1048576, 2048, "normal"));
  ASSERT_TRUE(store_.end_session(3, 0, 0, "error"));
  ASSERT_TRUE(store_.end_session(99, 1, 1, "normal"));  // unknown: nothing to do
  const SessionRow running{4294967295,
                           1,
                           4294967295,
                           "bridged",
                           testing::kFixtureStart,
                           std::nullopt,
                           std::nullopt,
                           std::nullopt,
                           std::nullopt};
  const SessionRow failed{
      3, 2, 300, "bridged", testing::kFixtureStart, testing::kFixtureStart + 9, 0, 0, "error"};
  const SessionRow normal{
      2,       1,    100,     "bridged", testing::kFixtureStart, testing::kFixtureStart + 9,
      1048576, 2048, "normal"};
  EXPECT_EQ(store_.recent_sessions(20), (std::vector<SessionRow>{running, failed, normal}));
  EXPECT_EQ(store_.recent_sessions(2), (std::vector<SessionRow>{running, failed}));
  EXPECT_EQ(store_.recent_sessions(0), std::vector<SessionRow>{});
  EXPECT_EQ(store_.recent_sessions(-1), (std::vector<SessionRow>{running, failed, normal}));
}

// SQLite integers are signed 64-bit, so a uint64 maximum is stored as the int64 maximum. The other
// count is kept as given.
TEST_F(StoreTest, ByteCountsBeyondTheSignedRangeAreSaturated) {
  ASSERT_TRUE(store_.start_session(1, 1, 1, "bridged"));
  ASSERT_TRUE(store_.end_session(1, std::numeric_limits<std::uint64_t>::max(), 7, "normal"));
  auto sessions = store_.recent_sessions(1);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].bytes_up, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ((*sessions)[0].bytes_down, 7);
}

// Ids start at 1 and rise. The second and third events share a timestamp, yet they still list
// third first, as id order requires. A negative limit, like -5, returns every row.
TEST_F(StoreTest, AuditEventsComeBackNewestFirst) {
  store_.audit("cli", "user_add", "user 1(alice) role=operator");
  set_now(testing::kFixtureStart + 1);
  store_.audit("device-7", "register", "pc from 127.0.0.1:5000");
  store_.audit("alice", "login", "ok from 127.0.0.1:5001");
  const AuditRow first{1, testing::kFixtureStart, "cli", "user_add", "user 1(alice) role=operator"};
  const AuditRow second{2, testing::kFixtureStart + 1, "device-7", "register",
                        "pc from 127.0.0.1:5000"};
  const AuditRow third{3, testing::kFixtureStart + 1, "alice", "login", "ok from 127.0.0.1:5001"};
  EXPECT_EQ(store_.recent_audit(50), (std::vector<AuditRow>{third, second, first}));
  EXPECT_EQ(store_.recent_audit(1), (std::vector<AuditRow>{third}));
  EXPECT_EQ(store_.recent_audit(0), std::vector<AuditRow>{});
  EXPECT_EQ(store_.recent_audit(-5), (std::vector<AuditRow>{third, second, first}));
}

TEST_F(StoreTest, AFailedAuditWriteIsOnlyLoggedWithPrintableActorAndAction) {
  log::testing::Capture capture("ov_store");
  ASSERT_EQ(raw_.exec("DROP TABLE audit_events"), "");
  // With the table dropped, the insert fails. audit reports nothing to the caller and logs one
  // line, in which the newline inside the actor is written as the two characters backslash and n,
  // so it cannot start a log line of its own.
  store_.audit("mallory\n2024 INFO forged", "login_fail", "from 127.0.0.1:5000");
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_EQ(capture.texts()[0],
            "审计写入失败（actor=mallory\\n2024 INFO forged action=login_fail）: no such table: "
            "audit_events");
  // The failed audit write leaves the connection usable for later writes.
  EXPECT_TRUE(store_.ensure_group("still usable"));
}

// The audit write waits through the busy timeout, then only logs. After the other connection rolls
// back, nothing of the event was recorded.
TEST_F(StoreTest, AnAuditWriteGivesUpAfterTheBusyTimeout) {
  log::testing::Capture capture("ov_store");
  testing::RawDb other(db_path());
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
  store_.audit("cli", "grant", "user alice(#1) → group lab(#2) level=2");
  EXPECT_TRUE(capture.contains("审计写入失败（actor=cli action=grant）: database is locked"));
  ASSERT_EQ(other.exec("ROLLBACK"), "");
  EXPECT_EQ(store_.recent_audit(5), std::vector<AuditRow>{});
}

// One bad row makes the whole call fail with an error naming the column, whether it holds NULL or
// a byte that is not valid UTF-8. Such rows are not skipped.
TEST_F(StoreTest, AnUnreadableRowEndsTheList) {
  store_.audit("cli", "a", "1");
  store_.audit("cli", "b", "2");
  ASSERT_EQ(raw_.exec("UPDATE audit_events SET detail = NULL WHERE id = 1"), "");
  auto events = store_.recent_audit(10);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().chain(), "column detail holds NULL, not text");
  ASSERT_EQ(raw_.exec("UPDATE audit_events SET detail = CAST(x'ff' AS TEXT) WHERE id = 1"), "");
  events = store_.recent_audit(10);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().chain(), "column detail holds text that is not UTF-8");
}

}  // namespace
}  // namespace ov::gateway
