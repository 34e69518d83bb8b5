/*
 * Reads typed values out of a Matches through a MatchReader. It checks that the reader keeps only
 * its first failure and returns zero or empty values for every failed read.
 */
#include "cli/match_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/tcp_endpoint.h"

namespace ov::cli {
namespace {

Matches match_reader_sample() {
  Matches m;
  m.set("name", "alice", true);
  m.set("port", "65535", true);
  m.set("level", "-3", true);
  m.set("bind", "[::1]:42117", false);
  m.set("bad-bind", "localhost:1", true);
  m.set("absent", std::nullopt, false);
  return m;
}

TEST(MatchReaderTest, ReadsValuesAndKeepsTheFirstFailure) {
  const Matches m = match_reader_sample();
  MatchReader r(m);
  EXPECT_EQ(r.text("name"), "alice");
  EXPECT_EQ(r.number<std::uint16_t>("port"), 65535);
  EXPECT_EQ(r.signed_number("level"), -3);
  EXPECT_EQ(required_endpoint(r, "bind"),
            asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 42117));
  EXPECT_EQ(optional_endpoint(r, "absent"), std::nullopt);
  EXPECT_EQ(r.optional_text("absent"), std::nullopt);
  EXPECT_FALSE(r.error());

  // 65535 does not fit uint8_t, so this read fails and yields 0. The two failures after it leave
  // the recorded message still naming '--port'.
  EXPECT_EQ(r.number<std::uint8_t>("port"), 0);
  EXPECT_EQ(r.text("missing"), "");
  EXPECT_EQ(optional_endpoint(r, "bad-bind"), std::nullopt);
  EXPECT_EQ(r.error(), "invalid or missing value for '--port'");

  // Fresh readers show that a missing required endpoint and a non-numeric signed value each record
  // their own error.
  MatchReader second(m);
  (void)required_endpoint(second, "absent");
  EXPECT_EQ(second.error(), "invalid or missing value for '--absent'");
  MatchReader third(m);
  EXPECT_EQ(third.signed_number("name"), 0);
  EXPECT_EQ(third.error(), "invalid or missing value for '--name'");
}

}  // namespace
}  // namespace ov::cli
