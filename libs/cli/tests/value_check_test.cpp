/*
 * Checks the strict value parsers and the per-kind check applied to option values. parse_decimal
 * takes an inclusive maximum and accepts only ASCII digits, while parse_signed_decimal also allows
 * one leading '-'. is_socket_address accepts only literal IP addresses with a port. check_value
 * returns nullopt for an accepted value, or else the reason text that usage errors show.
 */
#include "cli/value_check.h"

#include <gtest/gtest.h>

#include <string>

namespace ov::cli {
namespace {

TEST(ValueCheckTest, StrictDecimal) {
  struct Row {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // Leading zeros are accepted and the bound is inclusive. The UINT64_MAX rows show that a value
  // one past the type's range is refused rather than wrapped. Signs, spaces, hex, exponents and
  // full-width digits all fail.
  const Row rows[] = {
      {"0", 65535, 0},
      {"65535", 65535, 65535},
      {"00043120", 65535, 43120},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"0x10", 100, std::nullopt},
      {"1e3", 10000, std::nullopt},
      {"１", 10, std::nullopt},  // full-width digit
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_decimal(row.text, row.max), row.value) << row.text;
  }
}

TEST(ValueCheckTest, StrictSignedDecimal) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // '-0' gives 0, and INT64_MIN is accepted even though its magnitude is one more than INT64_MAX.
  const Row rows[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"--1", std::nullopt},
      {"1-", std::nullopt},
      {" -1", std::nullopt},
      {"-1.0", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_signed_decimal(row.text), row.value) << row.text;
  }
}

TEST(ValueCheckTest, LiteralSocketAddressesOnly) {
  struct Row {
    std::string text;
    bool ok;
  };
  // IPv4 needs four parts with no leading zeros. IPv6 must be bracketed, and a bracketed IPv4
  // address or host name is refused. The port must be present, unsigned and at most 65535.
  const Row rows[] = {
      {"127.0.0.1:42117", true},
      {"10.0.0.5:0", true},
      {"0.0.0.0:65535", true},
      {"[::1]:42117", true},
      {"[fe80::1]:43120", true},
      {"[::ffff:10.0.0.1]:1", true},
      {"localhost:42117", false},
      {"host.example:43120", false},
      {"10.0.0.5", false},
      {"10.0.0.5:", false},
      {"10.0.0.5:65536", false},
      {"10.0.0.5:-1", false},
      {"10.0.0.5:+1", false},
      {"10.0.0:1", false},
      {"010.0.0.5:1", false},
      {"::1:42117", false},
      {"[::1]", false},
      {"[::1]42117", false},
      {"[localhost]:1", false},
      {"[10.0.0.5]:1", false},
      {"", false},
      {":42117", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_socket_address(row.text), row.ok) << row.text;
  }
}

TEST(ValueCheckTest, KindsAndReasons) {
  struct Row {
    ValueKind kind;
    std::string value;
    std::optional<std::string> reason;
  };
  // Text must be valid UTF-8, while Path keeps any bytes but must not be empty. Range reasons
  // quote the value and the kind's bounds. A malformed number gets 'not a decimal number' instead
  // of a range reason.
  const Row rows[] = {
      {ValueKind::Text, "", std::nullopt},
      {ValueKind::Text, "访问码", std::nullopt},
      {ValueKind::Text, "\xFF", "invalid UTF-8"},
      {ValueKind::Path, "\xFF/sessions.json", std::nullopt},
      {ValueKind::Path, "", "a path must not be empty"},
      {ValueKind::U8, "255", std::nullopt},
      {ValueKind::U8, "256", "256 is not in 0..255"},
      {ValueKind::U16, "65536", "65536 is not in 0..65535"},
      {ValueKind::U32, "4294967296", "4294967296 is not in 0..4294967295"},
      {ValueKind::U64, "99999999999999999999",
       "99999999999999999999 is not in 0..18446744073709551615"},
      {ValueKind::U16, "abc", "not a decimal number"},
      {ValueKind::I64, "-1", std::nullopt},
      {ValueKind::I64, "9223372036854775808",
       "9223372036854775808 is not in -9223372036854775808..9223372036854775807"},
      {ValueKind::I64, "-9223372036854775809",
       "-9223372036854775809 is not in -9223372036854775808..9223372036854775807"},
      {ValueKind::I64, "--1", "not a decimal number"},
      {ValueKind::I64, "-", "not a decimal number"},
      {ValueKind::SocketAddress, "[::1]:1", std::nullopt},
      {ValueKind::SocketAddress, "h:1",
       "not an IP address with a port (for example 127.0.0.1:42117)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(check_value(row.kind, row.value), row.reason) << row.value;
  }
}

}  // namespace
}  // namespace ov::cli
