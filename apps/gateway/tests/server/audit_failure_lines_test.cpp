// The warnings of audit rows a failing store could not write: a few of each action a period,
// the first at once with its error, the rest one summary with their count once the period ends.

#include "gateway/server/audit_failure_lines.h"

#include <gtest/gtest.h>

#include <chrono>

#include "log/testing.h"
#include "tests/support/log_count.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::count_containing;
using Clock = AuditFailureLines::Clock;

TEST(AuditFailureLinesTest, EachActionShowsAFewLinesAPeriodAndItsSummaryOnceThePeriodEnds) {
  log::testing::Capture lines("ov_store", spdlog::level::info);
  AuditFailureLines failures({.per_period = 3, .period = 10s});
  const Clock::time_point start{1h};
  const Error disk_full("database or disk is full");
  for (int i = 0; i < 200; ++i) failures.failed("alice", "conn_deny", disk_full, start + i * 10ms);
  failures.failed("device-7", "register", disk_full, start + 1s);

  EXPECT_EQ(count_containing(
                lines, "审计写入失败（actor=alice action=conn_deny）: database or disk is full"),
            3u);
  EXPECT_EQ(count_containing(lines, "审计写入失败（actor=device-7 action=register）"), 1u)
      << "each action has its own lines";
  failures.log_held_back(start + 9s);
  EXPECT_EQ(count_containing(lines, "各来源另有"), 0u) << "not before its period ends";
  failures.log_held_back(start + 10s);
  EXPECT_EQ(count_containing(lines, "审计写入失败（action=conn_deny）：各来源另有 197 条"), 1u);
  EXPECT_EQ(count_containing(lines, "action=register）：各来源另有"), 0u) << "it held nothing back";
  failures.log_all_held_back();
  EXPECT_EQ(count_containing(lines, "各来源另有"), 1u) << "each summary comes out once";
}

}  // namespace
}  // namespace ov::gateway
