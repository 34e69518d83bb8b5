/*
 * Checks local_text_at against fixed pairs of Unix seconds and expected +08:00 text. The rows
 * cover the epoch, negative input, a day rollover, leap days including the non-leap 2100, and
 * years past 9999. A second test brackets unix_now between two system_clock reads and checks the
 * shape of now_local_text.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>

namespace ov {
namespace {

TEST(TimeTextTest, FixedOffsetCivilTime) {
  struct Row {
    std::int64_t seconds;
    const char* text;
  };
  // Example: 57600 seconds is 16 hours, and with the 8-hour offset that makes exactly 24 hours,
  // the first second of 1970-01-02.
  const Row rows[] = {
      {0, "1970-01-01T08:00:00+08:00"},
      {-5, "1970-01-01T08:00:00+08:00"},  // before 1970 counts as 1970
      {57599, "1970-01-01T23:59:59+08:00"},
      {57600, "1970-01-02T00:00:00+08:00"},
      {94665600, "1973-01-01T00:00:00+08:00"},
      {951782400, "2000-02-29T08:00:00+08:00"},
      {1709222399, "2024-02-29T23:59:59+08:00"},
      {4107513599, "2100-02-28T23:59:59+08:00"},
      {4107513600, "2100-03-01T00:00:00+08:00"},  // 2100 is not a leap year
      {253402271999, "9999-12-31T23:59:59+08:00"},
      {253402272000, "10000-01-01T00:00:00+08:00"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(local_text_at(row.seconds), row.text) << row.seconds;
  }
  // The int64 maximum cannot take the 8-hour offset, so only the fixed suffix is required of its
  // text.
  const std::string far = local_text_at(std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(far.ends_with("+08:00")) << far;
}

TEST(TimeTextTest, NowIsTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t now = unix_now();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Whole seconds from the same clock must fall within [before, after].
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // Only the shape is checked, from a four-digit year to the +08:00 suffix, because the exact
  // second is unknown.
  EXPECT_TRUE(
      std::regex_match(now_local_text(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)")));
}

}  // namespace
}  // namespace ov
