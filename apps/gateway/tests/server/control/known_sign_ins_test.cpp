/*
 * Exercises KnownSignIns, which records when a user last signed in correctly from a source and
 * from that source's site. For a user, source and site, it answers Source if that exact source was
 * seen within thirty days, Site if only the site was, and None otherwise. The table holds source
 * entries and site entries together, so size counts both. Under a policy bounding sites per user
 * and total pairs, remembering a new pair puts out the one used longest ago.
 */
#include "gateway/server/control/known_sign_ins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = KnownSignIns::Clock;
using Known = KnownSignIns::Known;

// Every time in the tests is an offset from this fixed point, so results do not depend on the real
// clock.
const Clock::time_point kStart = Clock::time_point() + 1000h;

// The window is half-open: at 30 days minus 1 ns a pair is still known, and at exactly 30 days it
// is not. Another source of the same site gives Site, while another site or another user gives
// None.
TEST(KnownSignInsTest, APairIsKnownForThirtyDaysAfterItsLastCorrectSignIn) {
  KnownSignIns table{KnownSignInPolicy{}};
  table.remember("alice", "192.0.2.7", "192.0.2.0/24", kStart);
  struct Row {
    const char* user;
    const char* source;
    const char* site;
    Clock::duration after;
    Known known;
  };
  // Looking it up, as every check does whatever its outcome, keeps nothing alive.
  const Row rows[] = {
      {"alice", "192.0.2.7", "192.0.2.0/24", std::chrono::days(29), Known::Source},
      {"alice", "192.0.2.7", "192.0.2.0/24", std::chrono::days(30) - 1ns, Known::Source},
      {"alice", "192.0.2.7", "192.0.2.0/24", std::chrono::days(30), Known::None},
      {"alice", "192.0.2.8", "192.0.2.0/24", std::chrono::days(30) - 1ns, Known::Site},
      {"alice", "192.0.2.8", "192.0.2.0/24", std::chrono::days(30), Known::None},
      {"alice", "198.51.100.7", "198.51.100.0/24", 0h, Known::None},
      {"bob", "192.0.2.7", "192.0.2.0/24", 0h, Known::None},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(table.known(row.user, row.source, row.site, kStart + row.after), row.known)
        << row.user << " from " << row.source << " of " << row.site << " after "
        << std::chrono::duration_cast<std::chrono::hours>(row.after).count() << " h";
  }
  // Signing in again renews it, from another source of the site the site alone.
  table.remember("alice", "192.0.2.8", "192.0.2.0/24", kStart + std::chrono::days(20));
  // Source .7's own entry lapsed at day 30, but the site was renewed by .8 at day 20 and lasts
  // until day 50, so .7 is known only by its site. The size of 3 is the two source entries plus
  // one site entry.
  EXPECT_EQ(table.known("alice", "192.0.2.7", "192.0.2.0/24", kStart + std::chrono::days(49)),
            Known::Site);
  EXPECT_EQ(table.known("alice", "192.0.2.8", "192.0.2.0/24", kStart + std::chrono::days(49)),
            Known::Source);
  EXPECT_EQ(table.known("alice", "192.0.2.8", "192.0.2.0/24", kStart + std::chrono::days(50)),
            Known::None);
  EXPECT_EQ(table.size(), 3u);
}

// Trace of the first case with limits of 3 sites per user and 4 pairs: alice a (hour 1), bob a
// (2), alice b (3), alice c (4), alice a again (5), alice d (6). Alice then has four places, and b
// is the one used longest ago, so b goes. In the second case the fifth user exceeds 4 pairs, and
// bob, not the renewed alice, goes.
TEST(KnownSignInsTest, TheBoundsPutOutThePairUsedLongestAgo) {
  struct Case {
    const char* name;
    /// Each pair signs in (from source "s-" and site "n-" of its place), an hour apart, in
    /// this order; the first again just before the last.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    /// The pair put out by the last one, as a source and as a site.
    std::pair<std::string_view, std::string_view> out;
  };
  const Case cases[] = {
      {"a user's places",
       {{"alice", "a"}, {"bob", "a"}, {"alice", "b"}, {"alice", "c"}, {"alice", "d"}},
       {"alice", "b"}},
      {"all pairs",
       {{"alice", "a"}, {"bob", "a"}, {"carol", "a"}, {"dave", "a"}, {"erin", "a"}},
       {"bob", "a"}},
  };
  const auto source = [](std::string_view place) { return "s-" + std::string(place); };
  const auto site = [](std::string_view place) { return "n-" + std::string(place); };
  for (const Case& test : cases) {
    KnownSignIns table{KnownSignInPolicy{.sites_per_user = 3, .pairs = 4}};
    Clock::time_point at = kStart;
    const auto sign_in = [&](const std::pair<std::string_view, std::string_view>& pair) {
      table.remember(pair.first, source(pair.second), site(pair.second), at += 1h);
    };
    for (std::size_t i = 0; i < test.pairs.size(); ++i) {
      // Renewing the first pair just before the last sign-in makes it recent, so the eviction
      // falls on the next oldest pair.
      if (i + 1 == test.pairs.size()) sign_in(test.pairs[0]);
      sign_in(test.pairs[i]);
    }
    // Four surviving pairs, each with a source entry and a site entry, make 8.
    EXPECT_EQ(table.size(), 8u) << test.name;
    for (const auto& [user, place] : test.pairs) {
      const bool kept = std::pair(user, place) != test.out;
      EXPECT_EQ(table.known(user, source(place), site(place), at),
                kept ? Known::Source : Known::None)
          << test.name << ": " << user << "@" << place;
      // An unseen source of a remembered site gives Site, so the put-out pair must have lost its
      // site entry too.
      EXPECT_EQ(table.known(user, "elsewhere", site(place), at), kept ? Known::Site : Known::None)
          << test.name << ": " << user << "@" << place;
    }
  }
}

}  // namespace
}  // namespace ov::gateway
