/*
 * Checks that PeerWarnings logs every source's first warning of a period even with more sources
 * than its table holds, and still holds each source to one line a period. It also checks that each
 * kind of warning gets at most `per_period` lines across all sources, with the rest counted into
 * one summary line per kind. That summary is written by `log_held_back` only once a full period
 * has passed.
 */
#include "gateway/server/peer_limits/peer_warnings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "log/testing.h"
#include "tests/support/log_count.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::count_containing;
using WarningsClock = PeerWarnings::Clock;

// A fixed start, so every call's timestamp is exact and repeatable.
const WarningsClock::time_point kWarningsStart =
    WarningsClock::time_point() + std::chrono::hours(1);

TEST(PeerWarningsTest, PastItsTableEverySourceStillGetsItsOwnLine) {
  log::testing::Capture lines("ov_gateway");
  PeerWarnings warnings(10s, 4, {.per_period = 1000, .period = 60s});
  for (int i = 0; i < 30; ++i) {
    warnings.warn("wrong frame", fmt::format("10.0.0.{}", i), fmt::format("wrong frame {};", i),
                  kWarningsStart);
  }
  EXPECT_EQ(count_containing(lines, "wrong frame "), 30u);
  // Each source is still held to a line a period.
  warnings.warn("wrong frame", "10.0.0.29", "wrong frame again;", kWarningsStart + 1s);
  // One second later is still inside the 60s period in which source .29 already logged.
  EXPECT_FALSE(lines.contains("wrong frame again;"));
}

TEST(PeerWarningsTest, EachKindGetsItsLinesFromAllSourcesTheRestOneSummaryLine) {
  log::testing::Capture lines("ov_gateway");
  PeerWarnings warnings(10s, 4096, {.per_period = 5, .period = 60s});
  for (int i = 0; i < 2000; ++i) {
    // 2000 distinct sources: i/250 gives the third octet 0..7, i%250 the fourth.
    const std::string source = fmt::format("10.0.{}.{}", i / 250, i % 250);
    warnings.warn("BridgeAttach 载荷解析失败", source, "BridgeAttach 载荷解析失败: short;",
                  kWarningsStart + 1ms * i);
    warnings.info("桥接附着会话不存在", source, "会话 7 不存在，拒绝附着;",
                  kWarningsStart + 1ms * i);
  }
  // Though every source is new, the kind's `per_period` of 5 caps it at five lines.
  EXPECT_EQ(count_containing(lines, "BridgeAttach 载荷解析失败: short;"), 5u);
  EXPECT_EQ(count_containing(lines, "不存在，拒绝附着;"), 5u);
  // Each iteration ends with the `info` call, so the last record has info level.
  EXPECT_EQ(lines.records().back().level, spdlog::level::info);

  warnings.log_held_back(kWarningsStart + 59s);
  EXPECT_FALSE(lines.contains("各来源另有"));
  // At 60s a period has passed since the first line: 2000 − 5 = 1995 held back per kind.
  warnings.log_held_back(kWarningsStart + 60s);
  EXPECT_TRUE(lines.contains("BridgeAttach 载荷解析失败：各来源另有 1995 条同类记录未逐条写出"));
  EXPECT_TRUE(lines.contains("桥接附着会话不存在：各来源另有 1995 条同类记录未逐条写出"));
  EXPECT_EQ(count_containing(lines, "各来源另有"), 2u);
}

}  // namespace
}  // namespace ov::gateway
