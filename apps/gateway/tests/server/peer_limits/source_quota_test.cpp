#include "gateway/server/peer_limits/source_quota.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "gateway/server/peer_limits/first_use_quota.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using QuotaClock = SourceQuota::Clock;

const QuotaClock::time_point kQuotaStart = QuotaClock::time_point() + std::chrono::hours(1);

TEST(SourceQuotaTest, PastItsTableEverySourceStillHasItsOwnQuota) {
  SourceQuota quota(2, 10min, 4);
  for (int i = 0; i < 50; ++i) {
    const std::string source = fmt::format("2001:db8:1:{:x}::/64", i);
    EXPECT_TRUE(quota.take(source, kQuotaStart)) << source;
    EXPECT_TRUE(quota.take(source, kQuotaStart)) << source;
    EXPECT_FALSE(quota.take(source, kQuotaStart)) << source;
  }
  // A fresh source after the flood is not refused for what others used.
  EXPECT_TRUE(quota.take("192.0.2.1", kQuotaStart + 1s));
  EXPECT_LE(quota.size(), 4u);
}

TEST(SourceQuotaTest, WhatGivesWayIsAnExpiredSourceBeforeOneStillInItsPeriod) {
  SourceQuota quota(1, 10min, 2);
  ASSERT_TRUE(quota.take("a", kQuotaStart));
  ASSERT_TRUE(quota.take("b", kQuotaStart + 1min));
  // "a"'s period has run, "b"'s has not: the newcomer takes "a"'s place, and "b" stays spent.
  ASSERT_TRUE(quota.take("c", kQuotaStart + 10min));
  EXPECT_FALSE(quota.take("b", kQuotaStart + 10min));
  // With none expired, the oldest gives way: "b" starts afresh once it has.
  ASSERT_TRUE(quota.take("d", kQuotaStart + 10min));
  EXPECT_TRUE(quota.take("b", kQuotaStart + 10min));
}

TEST(FirstUseQuotaTest, TheSourcesOfOneSiteShareOneQuotaOtherSitesKeepTheirs) {
  struct Family {
    const char* name;
    /// The `i`th source of the flooded site, of another site.
    std::string (*source)(int i);
    std::string flooded;
    std::string other_source;
    std::string other_site;
  };
  const Family families[] = {
      {"IPv6 networks of a /48", [](int i) { return fmt::format("2001:db8:1:{:x}::/64", i); },
       "2001:db8:1::/48", "2001:db8:2:1::/64", "2001:db8:2::/48"},
      {"IPv4 addresses of a /24", [](int i) { return fmt::format("192.0.2.{}", i); },
       "192.0.2.0/24", "198.51.100.1", "198.51.100.0/24"},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    GatewayLimits limits;
    limits.first_use_registrations = 2;
    limits.first_use_site_registrations = 5;
    limits.tracked_sources = 8;
    FirstUseQuota quota(limits);
    int granted = 0;
    for (int i = 0; i < 40; ++i) {
      granted += quota.take(family.source(i), family.flooded, kQuotaStart) ? 1 : 0;
    }
    EXPECT_EQ(granted, 5);
    // A source whose site refused it kept its own quota: it still has both grants once the
    // site's period has run.
    const std::string refused = family.source(255);
    EXPECT_FALSE(quota.take(refused, family.flooded, kQuotaStart + 1min));
    EXPECT_TRUE(quota.take(refused, family.flooded, kQuotaStart + 10min));
    EXPECT_TRUE(quota.take(refused, family.flooded, kQuotaStart + 10min));
    EXPECT_FALSE(quota.take(refused, family.flooded, kQuotaStart + 10min));

    EXPECT_TRUE(quota.take(family.other_source, family.other_site, kQuotaStart + 1min));
  }
}

TEST(FirstUseQuotaTest, AGrantGivenBackIsTheSourcesAndTheSitesAgain) {
  GatewayLimits limits;
  limits.first_use_registrations = 1;
  limits.first_use_site_registrations = 1;
  FirstUseQuota quota(limits);
  const std::string site = "2001:db8:1::/48";
  ASSERT_TRUE(quota.take("2001:db8:1:1::/64", site, kQuotaStart));
  EXPECT_FALSE(quota.take("2001:db8:1:2::/64", site, kQuotaStart));
  quota.give_back("2001:db8:1:1::/64", site);
  EXPECT_TRUE(quota.take("2001:db8:1:2::/64", site, kQuotaStart)) << "the site's grant";
  EXPECT_TRUE(quota.take("2001:db8:1:1::/64", "2001:db8:2::/48", kQuotaStart))
      << "the source's grant";
}

}  // namespace
}  // namespace ov::gateway
