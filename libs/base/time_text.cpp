/*
 * Turns Unix seconds into civil date text at a fixed +08:00 offset. local_text_at clamps negative
 * input to 0 and adds the offset, saturating at the int64 maximum. It then splits the result into
 * whole days and the second of the day, and civil_from_days maps the days to a year, month and
 * day. now_local_text runs the same path on unix_now, which clamps a clock before 1970 to 0.
 */
#include "base/time_text.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace ov {
namespace {

constexpr std::int64_t kOffsetSeconds = 8 * 3600;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

/// Proleptic Gregorian date of a day count since 1970-01-01, by 400-year eras
/// (146097 days each) counted from 0000-03-01 so that leap days fall at era ends.
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, the era start named above.
  days += 719468;
  // Floors toward minus infinity for negative counts, so a day before the era start lands in the
  // previous era.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Counting months from March puts February last, so its 28 or 29 days never shift another month.
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string local_text_at(std::int64_t unix_seconds) {
  std::int64_t local = unix_seconds < 0 ? 0 : unix_seconds;
  local = local > std::numeric_limits<std::int64_t>::max() - kOffsetSeconds
              ? std::numeric_limits<std::int64_t>::max()
              : local + kOffsetSeconds;
  // local is never negative here, so / and % give the floor day and a second of day in 0..86399.
  // Example: 94665600 + 28800 = 94694400, which is 1096 days, giving 1973-01-01.
  const std::int64_t days = local / 86400;
  const std::int64_t second_of_day = local % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+08:00", date.year, date.month, date.day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

std::string now_local_text() { return local_text_at(unix_now()); }

}  // namespace ov
