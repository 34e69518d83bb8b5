#include "gateway/server/failure_audit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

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

/// Room for every row these tests write from all sources together.
const log::WriteBudget::Policy kRoomyTotal{.per_period = 1000, .period = std::chrono::hours(1)};

/// The verdicts of `count` failures of `action` from `source` at `now`.
std::vector<Verdict> note_many(FailureAudit& audit, std::string_view source,
                               std::string_view action, int count, Clock::time_point now) {
  std::vector<Verdict> out;
  for (int i = 0; i < count; ++i) out.push_back(audit.note(source, action, now));
  return out;
}

TEST(FailureAuditTest, TheFirstFailuresGetRowsTheRestOneSummaryPerPeriod) {
  FailureAudit audit(small_audit_policy(), kRoomyTotal);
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

TEST(FailureAuditTest, ARowGivenBackCountsNeitherForItsSourceNorInTheTotalOfItsPeriod) {
  FailureAudit audit(small_audit_policy(), kRoomyTotal);
  EXPECT_EQ(note_many(audit, "10.0.0.1", "login_fail", 3, kAuditStart),
            std::vector<Verdict>(3, Verdict::Row));
  audit.give_back("10.0.0.1", "login_fail", kAuditStart);
  EXPECT_EQ(note_many(audit, "10.0.0.1", "login_fail", 2, kAuditStart + 1s),
            (std::vector{Verdict::Row, Verdict::Counted}));
  // Once its period is over, a row of it gives nothing back in the next.
  EXPECT_EQ(audit.take_due(kAuditStart + 10s),
            (std::vector<Summary>{{"10.0.0.1", "login_fail", 1}}));
  audit.give_back("10.0.0.1", "login_fail", kAuditStart + 1s);
  EXPECT_EQ(audit.note("10.0.0.1", "login_fail", kAuditStart + 11s), Verdict::Counted);

  // The rows of an action from all sources get theirs back too.
  FailureAudit narrow(small_audit_policy(), {.per_period = 1, .period = 60s});
  EXPECT_EQ(narrow.note("10.0.0.1", "conn_deny", kAuditStart), Verdict::Row);
  EXPECT_EQ(narrow.note("10.0.0.2", "conn_deny", kAuditStart), Verdict::Counted);
  narrow.give_back("10.0.0.1", "conn_deny", kAuditStart);
  EXPECT_EQ(narrow.note("10.0.0.3", "conn_deny", kAuditStart + 1s), Verdict::Row);
}

TEST(FailureAuditTest, PastItsTableEveryAddressStillGetsItsOwnRows) {
  FailureAudit audit(small_audit_policy(), kRoomyTotal);
  for (int i = 0; i < 100; ++i) {
    const std::string source = fmt::format("10.0.0.{}", i);
    EXPECT_EQ(note_many(audit, source, "conn_deny", 4, kAuditStart),
              (std::vector{Verdict::Row, Verdict::Row, Verdict::Row, Verdict::Counted}))
        << source;
  }
  EXPECT_EQ(audit.size(), 4u);
  // What the addresses that gave way had counted is summed over all sources; the tracked
  // ones keep their own summaries.
  std::vector<Summary> all = audit.take_all(kAuditStart);
  std::sort(all.begin(), all.end(),
            [](const Summary& a, const Summary& b) { return a.source < b.source; });
  EXPECT_EQ(all, (std::vector<Summary>{{"10.0.0.96", "conn_deny", 1},
                                       {"10.0.0.97", "conn_deny", 1},
                                       {"10.0.0.98", "conn_deny", 1},
                                       {"10.0.0.99", "conn_deny", 1},
                                       {std::string(kAllSources), "conn_deny", 96}}));
  EXPECT_EQ(audit.size(), 0u);
}

TEST(FailureAuditTest, EachActionGetsItsRowsFromAllSourcesTheRestOneSummaryRow) {
  FailureAuditPolicy policy = small_audit_policy();
  policy.tracked = 4096;
  FailureAudit audit(policy, {.per_period = 20, .period = 60s});
  std::size_t rows = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string source = fmt::format("2001:db8:{:x}:{:x}::/64", i / 100, i % 100);
    rows += audit.note(source, "login_fail", kAuditStart) == Verdict::Row ? 1 : 0;
  }
  EXPECT_EQ(rows, 20u);
  // No summary of a source: none had more than its own rows.
  EXPECT_EQ(audit.take_due(kAuditStart + 59s), std::vector<Summary>{});
  EXPECT_EQ(audit.take_due(kAuditStart + 60s),
            (std::vector<Summary>{{std::string(kAllSources), "login_fail", 1980}}));
  // A source's own summary counts against the same rows: past them it joins the total.
  const auto later = kAuditStart + 61s;
  (void)note_many(audit, "10.9.9.9", "conn_deny", 25, later);
  for (int i = 0; i < 17; ++i) (void)audit.note(fmt::format("10.8.8.{}", i), "conn_deny", later);
  EXPECT_EQ(audit.take_due(later + 10s), std::vector<Summary>{});
  EXPECT_EQ(audit.take_due(later + 60s),
            (std::vector<Summary>{{std::string(kAllSources), "conn_deny", 22}}));
}

}  // namespace
}  // namespace ov::gateway
