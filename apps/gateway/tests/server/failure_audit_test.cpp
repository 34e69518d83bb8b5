#include "gateway/server/failure_audit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gateway/server/failure_audit_rows.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = FailureAudit::Clock;
using Summary = FailureAudit::Summary;
using Verdict = FailureAudit::Verdict;

const Clock::time_point kAuditStart = Clock::time_point() + std::chrono::hours(1);

FailureAuditPolicy small_audit_policy() {
  FailureAuditPolicy policy;
  policy.rows = 3;
  policy.period = 10s;
  policy.tracked = 4;
  return policy;
}

/// The verdicts of `count` failures of `action` from `source` at `now`.
std::vector<Verdict> note_many(FailureAudit& audit, std::string_view source,
                               std::string_view action, int count, Clock::time_point now) {
  std::vector<Verdict> out;
  for (int i = 0; i < count; ++i) out.push_back(audit.note(source, action, now));
  return out;
}

TEST(FailureAuditTest, TheFirstFailuresGetRowsTheRestOneSummaryPerPeriod) {
  FailureAudit audit(small_audit_policy());
  EXPECT_EQ(
      note_many(audit, "10.0.0.1", "login_fail", 5, kAuditStart),
      (std::vector{Verdict::Row, Verdict::Row, Verdict::Row, Verdict::Counted, Verdict::Counted}));
  // Each source and each action is tallied apart.
  EXPECT_EQ(audit.note("10.0.0.2", "login_fail", kAuditStart), Verdict::Row);
  EXPECT_EQ(audit.note("10.0.0.1", "conn_deny", kAuditStart), Verdict::Row);
  EXPECT_EQ(audit.take_due(kAuditStart + 9s), std::vector<Summary>{});
  EXPECT_EQ(audit.take_due(kAuditStart + 10s),
            (std::vector<Summary>{{"10.0.0.1", "login_fail", 2}}));
  EXPECT_EQ(audit.size(), 1u) << "sources that stayed within their rows are forgotten";

  // A source that keeps failing stays folded: one summary a period, no rows of its own.
  EXPECT_EQ(note_many(audit, "10.0.0.1", "login_fail", 4, kAuditStart + 11s),
            std::vector<Verdict>(4, Verdict::Counted));
  EXPECT_EQ(audit.take_due(kAuditStart + 20s),
            (std::vector<Summary>{{"10.0.0.1", "login_fail", 4}}));
  // A period without failures: forgotten, and the next one gets a row again.
  EXPECT_EQ(audit.take_due(kAuditStart + 30s), std::vector<Summary>{});
  EXPECT_EQ(audit.size(), 0u);
  EXPECT_EQ(audit.note("10.0.0.1", "login_fail", kAuditStart + 31s), Verdict::Row);
}

TEST(FailureAuditTest, OnceFullFurtherAddressesShareOneSummary) {
  FailureAudit audit(small_audit_policy());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(audit.note(fmt::format("10.0.0.{}", i), "conn_deny", kAuditStart), Verdict::Row);
  }
  for (int i = 4; i < 1000; ++i) {
    EXPECT_EQ(audit.note(fmt::format("10.0.{}.{}", i / 256, i % 256), "conn_deny", kAuditStart),
              Verdict::Counted);
  }
  EXPECT_EQ(audit.size(), 5u);
  EXPECT_EQ(audit.take_all(),
            (std::vector<Summary>{{std::string(kOtherSources), "conn_deny", 996}}));
  EXPECT_EQ(audit.size(), 0u);
}

}  // namespace
}  // namespace ov::gateway
