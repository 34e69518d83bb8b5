#include "log/write_budget.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "log/testing.h"

namespace ov::log {
namespace {

using namespace std::chrono_literals;
using Held = WriteBudget::Held;
using Verdict = WriteBudget::Verdict;

const WriteBudget::Clock::time_point kBudgetStart = WriteBudget::Clock::time_point{} + 100s;

TEST(WriteBudgetTest, EachKindGetsItsWritesAPeriodTheRestComeOutOnceAsOneCount) {
  WriteBudget budget({.per_period = 3, .period = 60s});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(budget.admit("wrong token", kBudgetStart + i * 1s), Verdict::Write);
  EXPECT_EQ(budget.admit("wrong token", kBudgetStart + 5s), Verdict::Hold);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(budget.admit("wrong token", kBudgetStart + 6s), Verdict::Hold);
  // A summary that stands for several events holds them all back.
  EXPECT_EQ(budget.admit("wrong token", kBudgetStart + 7s, 40), Verdict::Hold);
  // Another kind has writes of its own.
  EXPECT_EQ(budget.admit("no session", kBudgetStart + 8s), Verdict::Write);

  EXPECT_EQ(budget.take_due(kBudgetStart + 59s), std::vector<Held>{});
  EXPECT_EQ(budget.take_due(kBudgetStart + 60s), (std::vector<Held>{{"wrong token", 1041}}));
  EXPECT_EQ(budget.take_due(kBudgetStart + 200s), std::vector<Held>{})
      << "each count comes out once";
  // The next period writes again.
  EXPECT_EQ(budget.admit("wrong token", kBudgetStart + 201s), Verdict::Write);
}

TEST(WriteBudgetTest, APeriodThatEndsWhileItsKindIsWrittenAgainStillComesOut) {
  WriteBudget budget({.per_period = 1, .period = 10s});
  EXPECT_EQ(budget.admit("a", kBudgetStart), Verdict::Write);
  EXPECT_EQ(budget.admit("a", kBudgetStart + 1s), Verdict::Hold);
  EXPECT_EQ(budget.admit("a", kBudgetStart + 2s), Verdict::Hold);
  // Nobody took the summary when the period ended: the next write opens a new period and the
  // old count waits for the next look.
  EXPECT_EQ(budget.admit("a", kBudgetStart + 15s), Verdict::Write);
  EXPECT_EQ(budget.admit("a", kBudgetStart + 16s), Verdict::Hold);
  EXPECT_EQ(budget.take_due(kBudgetStart + 17s), (std::vector<Held>{{"a", 2}}));
  // Counts given up elsewhere join the kind's summary; the end takes every count.
  budget.hold("b", 7, kBudgetStart + 17s);
  budget.hold("c", 0, kBudgetStart + 17s);
  EXPECT_EQ(budget.take_all(), (std::vector<Held>{{"a", 1}, {"b", 7}}));
  EXPECT_EQ(budget.take_all(), std::vector<Held>{});
}

TEST(WriteBudgetTest, AWriteGivenBackLeavesRoomInItsOwnPeriodOnly) {
  WriteBudget budget({.per_period = 1, .period = 10s});
  EXPECT_EQ(budget.admit("a", kBudgetStart), Verdict::Write);
  budget.give_back("a", kBudgetStart);
  EXPECT_EQ(budget.admit("a", kBudgetStart + 1s), Verdict::Write) << "the room it took is free";
  EXPECT_EQ(budget.admit("a", kBudgetStart + 2s), Verdict::Hold);
  // A write admitted in a period that is over gives nothing back in the next one.
  EXPECT_EQ(budget.admit("a", kBudgetStart + 12s), Verdict::Write);
  budget.give_back("a", kBudgetStart + 1s);
  EXPECT_EQ(budget.admit("a", kBudgetStart + 13s), Verdict::Hold);
  // A kind never admitted has nothing to give back.
  budget.give_back("b", kBudgetStart + 13s);
  EXPECT_EQ(budget.admit("b", kBudgetStart + 13s), Verdict::Write);
  EXPECT_EQ(budget.admit("b", kBudgetStart + 13s), Verdict::Hold);
  EXPECT_EQ(budget.take_all(), (std::vector<Held>{{"a", 1}, {"a", 1}, {"b", 1}}));
}

TEST(WriteBudgetTest, TheSummaryLineNamesTheKindTheCountAndTheBound) {
  testing::Capture capture("ov_test_budget");
  log_held_back(*get("ov_test_budget"), {{"会话 {} 不存在，拒绝附着", 9980}},
                {.per_period = 20, .period = 60s});
  EXPECT_EQ(
      capture.texts(),
      std::vector<std::string>{
          "会话 {} 不存在，拒绝附着：各来源另有 9980 条同类记录未逐条写出（每 60 秒至多 20 条）"});
}

}  // namespace
}  // namespace ov::log
