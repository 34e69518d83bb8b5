/*
 * A first-use registration is granted only when both the source's and the site's SourceQuota allow
 * it.
 */
#include "gateway/server/peer_limits/first_use_quota.h"

namespace ov::gateway {

FirstUseQuota::FirstUseQuota(const GatewayLimits& limits)
    : by_source_(limits.first_use_registrations, limits.first_use_period, limits.tracked_sources),
      by_site_(limits.first_use_site_registrations, limits.first_use_period,
               limits.tracked_sources) {}

bool FirstUseQuota::take(std::string_view source, std::string_view site, Clock::time_point now) {
  if (!by_source_.take(source, now)) return false;
  if (!by_site_.take(site, now)) {
    // The source's grant is returned when the site refuses, so the refusal costs the source
    // nothing.
    by_source_.give_back(source);
    return false;
  }
  return true;
}

void FirstUseQuota::give_back(std::string_view source, std::string_view site) {
  by_source_.give_back(source);
  by_site_.give_back(site);
}

}  // namespace ov::gateway
