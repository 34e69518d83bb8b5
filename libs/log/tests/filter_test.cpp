/*
 * Checks the filter against a table of OV_LOG values and targets. The table covers defaults,
 * letter case, nested targets, repeated directives, blanks and malformed input. The file then
 * checks parse's own success report and the console colour rules row by row.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "log/console.h"

namespace ov::log {
namespace {

using L = spdlog::level::level_enum;

struct Row {
  const char* env;  // nullptr: OV_LOG unset
  const char* target;
  L expected;
};

TEST(FilterTest, DirectivesTable) {
  // mixed covers sibling targets under one default. nested sets a child quieter than its parent,
  // which checks that the longest match wins.
  const char* mixed = "info,ov_host::firewall=debug,ov_session=warn";
  const char* nested = "warn,ov_host=debug,ov_host::firewall=error";
  // Rows such as ov_sessionx and ov_hostile check that a prefix without "::" is not a child. A
  // bare "ov_host" is rejected as an unknown level, not read as a target.
  std::vector<Row> rows = {
      {nullptr, "ov_host", L::info},
      {"", "ov_host", L::info},
      {"   ", "ov_host", L::info},
      {"debug", "ov_host::firewall", L::debug},
      {"DEBUG", "ov_store", L::debug},
      {"Trace", "ov_store", L::trace},
      {"off", "ov_store", L::off},
      {"error", "ov_store", L::err},
      {mixed, "ov_host::firewall", L::debug},
      {mixed, "ov_host::firewall::rules", L::debug},
      {mixed, "ov_host", L::info},
      {mixed, "ov_session", L::warn},
      {mixed, "ov_session::x", L::warn},
      {mixed, "ov_sessionx", L::info},
      {mixed, "ov_gateway", L::info},
      {nested, "ov_host::firewall", L::err},
      {nested, "ov_host::named_pipe", L::debug},
      {nested, "ov_host", L::debug},
      {nested, "ov_hostile", L::warn},
      {nested, "ov", L::warn},
      // Without a bare level, other targets keep the default.
      {"ov_host=trace", "ov_host::files", L::trace},
      {"ov_host=trace", "ov_gateway", L::info},
      // The later of two directives for the same target wins.
      {"ov_host=debug,ov_host=error", "ov_host", L::err},
      {"debug,warn", "x", L::warn},
      // Blanks and empty directives are tolerated.
      {" debug , ov_host = warn ,", "ov_host", L::warn},
      {" debug , ov_host = warn ,", "ov_store", L::debug},
      {",,debug", "x", L::debug},
      // Any bad directive makes the whole filter plain info.
      {"verbose", "ov_host", L::info},
      {"debug,ov_host=loud", "ov_store", L::info},
      {"warning", "ov_host", L::info},
      {"=debug", "ov_host", L::info},
      {"ov_host=", "ov_host", L::info},
      {"ov host=debug", "ov_host", L::info},
      {"ov_host==debug", "ov_host", L::info},
      {"ov_host=debug=info", "ov_host", L::info},
      {"ov_host:firewall=debug", "ov_host", L::info},
      {"ov_host::=debug", "ov_host", L::info},
      {"::ov_host=debug", "ov_host", L::info},
      {"ov_host", "ov_host", L::info},
      {"ov-host=debug,trace", "ov_store", L::info},
      {"debug,ov_host[span]=trace", "ov_store", L::info},
  };
  // from_env_value is used so every invalid row also shows the fallback to info.
  for (const auto& row : rows) {
    auto filter = Filter::from_env_value(row.env);
    EXPECT_EQ(filter.level_for(row.target), row.expected)
        << "OV_LOG=" << (row.env ? row.env : "(unset)") << " target " << row.target;
  }
}

TEST(FilterTest, ParseReportsInvalidDirectives) {
  EXPECT_TRUE(Filter::parse("info,ov_host::firewall=debug"));
  // Empty input is a valid filter with the default level, not a parse failure.
  EXPECT_TRUE(Filter::parse(""));
  EXPECT_FALSE(Filter::parse("info,ov_host::firewall=loud"));
  EXPECT_FALSE(Filter::parse("nonsense"));
}

TEST(ConsoleTest, ColourOnlyOnATerminalUnlessNoColorOrALogFile) {
  struct ColourRow {
    const char* no_color;
    bool log_file_open;
    bool terminal;
    bool colour;
  };
  // An empty NO_COLOR counts as unset. Any non-empty value, even "0", turns colour off.
  for (auto row : {ColourRow{nullptr, false, true, true}, ColourRow{"", false, true, true},
                   ColourRow{"1", false, true, false}, ColourRow{"0", false, true, false},
                   ColourRow{nullptr, true, true, false}, ColourRow{"", true, true, false},
                   ColourRow{"1", true, true, false}, ColourRow{nullptr, false, false, false},
                   ColourRow{"", false, false, false}, ColourRow{nullptr, true, false, false}}) {
    EXPECT_EQ(console_colour(row.no_color, row.log_file_open, row.terminal), row.colour)
        << "NO_COLOR=" << (row.no_color ? row.no_color : "(unset)")
        << " log file open=" << row.log_file_open << " terminal=" << row.terminal;
  }
}

}  // namespace
}  // namespace ov::log
