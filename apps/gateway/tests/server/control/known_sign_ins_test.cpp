#include "gateway/server/control/known_sign_ins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = KnownSignIns::Clock;

const Clock::time_point kStart = Clock::time_point() + 1000h;

TEST(KnownSignInsTest, APairIsKnownForThirtyDaysAfterItsLastCorrectSignIn) {
  KnownSignIns table{KnownSignInPolicy{}};
  table.remember("alice", "192.0.2.0/24", kStart);
  // Looking it up, as every check does whatever its outcome, keeps nothing alive.
  EXPECT_TRUE(table.known("alice", "192.0.2.0/24", kStart + std::chrono::days(29)));
  EXPECT_TRUE(table.known("alice", "192.0.2.0/24", kStart + std::chrono::days(30) - 1ns));
  EXPECT_FALSE(table.known("alice", "192.0.2.0/24", kStart + std::chrono::days(30)));
  EXPECT_FALSE(table.known("alice", "198.51.100.0/24", kStart));
  EXPECT_FALSE(table.known("bob", "192.0.2.0/24", kStart));
  // Signing in again renews it.
  table.remember("alice", "192.0.2.0/24", kStart + std::chrono::days(20));
  EXPECT_TRUE(table.known("alice", "192.0.2.0/24", kStart + std::chrono::days(49)));
  EXPECT_FALSE(table.known("alice", "192.0.2.0/24", kStart + std::chrono::days(50)));
  EXPECT_EQ(table.size(), 1u);
}

TEST(KnownSignInsTest, TheBoundsPutOutThePairUsedLongestAgo) {
  struct Case {
    const char* name;
    /// Each pair signs in, an hour apart, in this order; the first again just before the last.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    /// The pair put out by the last one.
    std::pair<std::string_view, std::string_view> out;
  };
  const Case cases[] = {
      {"a user's sites",
       {{"alice", "a"}, {"bob", "a"}, {"alice", "b"}, {"alice", "c"}, {"alice", "d"}},
       {"alice", "b"}},
      {"all pairs",
       {{"alice", "a"}, {"bob", "a"}, {"carol", "a"}, {"dave", "a"}, {"erin", "a"}},
       {"bob", "a"}},
  };
  for (const Case& test : cases) {
    KnownSignIns table{KnownSignInPolicy{.sites_per_user = 3, .pairs = 4}};
    Clock::time_point at = kStart;
    for (std::size_t i = 0; i < test.pairs.size(); ++i) {
      if (i + 1 == test.pairs.size()) {
        table.remember(test.pairs[0].first, test.pairs[0].second, at += 1h);
      }
      table.remember(test.pairs[i].first, test.pairs[i].second, at += 1h);
    }
    EXPECT_EQ(table.size(), 4u) << test.name;
    for (const auto& pair : test.pairs) {
      EXPECT_EQ(table.known(pair.first, pair.second, at), pair != test.out)
          << test.name << ": " << pair.first << "@" << pair.second;
    }
  }
}

}  // namespace
}  // namespace ov::gateway
