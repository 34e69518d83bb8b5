/*
 * Checks how device-target texts are parsed: a decimal id in 0..4294967295, optionally followed by
 * '-' and a six-hex-digit check part. Each table row goes through both parse_device_target and
 * device_target_rule, and the two must agree on whether the text is accepted. The last test reads
 * targets through a MatchReader and expects every failure to be recorded as the reader's error.
 */
#include "cli/device_target.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ov::cli {
namespace {

TEST(DeviceTargetTest, TheNumberAloneOrWithTheCheckPartTheHostPrints) {
  struct Row {
    std::string text;
    std::uint32_t id;
    std::optional<std::string> check;
  };
  // The check part comes back upper-cased, so '218a9d' is stored as '218A9D'. Leading zeros of the
  // id are dropped, so '007' gives 7.
  const Row rows[] = {
      {"0", 0, std::nullopt},
      {"007", 7, std::nullopt},
      {"4294967295", 4294967295u, std::nullopt},
      {"1101113233-10EBAD", 1101113233u, "10EBAD"},
      {"978647331-218a9d", 978647331u, "218A9D"},
      {"7-000000", 7, "000000"},
  };
  for (const Row& row : rows) {
    const auto target = parse_device_target(row.text);
    ASSERT_TRUE(target) << row.text;
    EXPECT_EQ(target->id, row.id) << row.text;
    EXPECT_EQ(target->check, row.check) << row.text;
    EXPECT_EQ(device_target_rule(row.text), std::nullopt) << row.text;
  }
}

TEST(DeviceTargetTest, RefusedTextsSayWhy) {
  struct Row {
    std::string text;
    std::string reason;
  };
  // The reason given for a bad check part quotes the text's own id in its example: '42-…' gets 'as
  // in 42-1A2B3C'. An id above 4294967295 followed by a well-formed check part gets the range
  // reason instead.
  const Row rows[] = {
      {"1101113233-10EBAZ",
       "the part after '-' must be the host's 6-digit MAC short code, as in 1101113233-1A2B3C"},
      {"1101113233-",
       "the part after '-' must be the host's 6-digit MAC short code, as in "
       "1101113233-1A2B3C"},
      {"42-10EBAD0",
       "the part after '-' must be the host's 6-digit MAC short code, as in 42-1A2B3C"},
      {"42-1A2B3C-1",
       "the part after '-' must be the host's 6-digit MAC short code, as in 42-1A2B3C"},
      {"4294967296-10EBAD", "4294967296 is not in 0..4294967295"},
      {"4294967296", "4294967296 is not in 0..4294967295"},
      {"x-10EBAD", "not a decimal number"},
      {"-10EBAD", "not a decimal number"},
      {"+42", "not a decimal number"},
      {" 42", "not a decimal number"},
      {"", "not a decimal number"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(device_target_rule(row.text), row.reason) << row.text;
    EXPECT_EQ(parse_device_target(row.text), std::nullopt) << row.text;
  }
}

TEST(DeviceTargetTest, ReadThroughAMatchReader) {
  Matches m;
  m.set("device", "42-a1b2c3", true);
  m.set("plain", "9", true);
  m.set("bad", "9-x", true);
  MatchReader r(m);
  const DeviceTarget device = read_device_target(r, "device");
  EXPECT_EQ(device.id, 42u);
  EXPECT_EQ(device.check, "A1B2C3");
  EXPECT_EQ(read_device_target(r, "plain").id, 9u);
  EXPECT_FALSE(r.error());

  // Each name gets a fresh reader, because each reader records its own error. A refused value and
  // an absent value both yield id 0 and no check part.
  for (const char* name : {"bad", "missing"}) {
    MatchReader failing(m);
    const DeviceTarget refused = read_device_target(failing, name);
    EXPECT_EQ(refused.id, 0u) << name;
    EXPECT_FALSE(refused.check) << name;
    EXPECT_EQ(failing.error(), "invalid or missing value for '--" + std::string(name) + "'");
  }
}

}  // namespace
}  // namespace ov::cli
