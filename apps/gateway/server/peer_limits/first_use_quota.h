#pragma once
// Registrations of devices the store has never seen (taken on trust, with any key), bounded
// per source and per site too (an IPv6 /48, an IPv4 /24): one site's networks or addresses
// share one quota, so one holder of many cannot shut out genuinely new hosts elsewhere, nor
// fill the store.

#include <chrono>
#include <string_view>

#include "gateway/server/gateway_timing.h"
#include "gateway/server/peer_limits/source_quota.h"

namespace ov::gateway {

class FirstUseQuota {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FirstUseQuota(const GatewayLimits& limits);

  /// Whether a first-use registration from `source` (admission::source_of) and `site`
  /// (admission::site_of) may go on at `now`; a grant is counted in both.
  bool take(std::string_view source, std::string_view site, Clock::time_point now);
  /// Gives back a grant of `source` and `site` taken in their current periods, for a
  /// registration refused after all.
  void give_back(std::string_view source, std::string_view site);

 private:
  SourceQuota by_source_;
  SourceQuota by_site_;
};

}  // namespace ov::gateway
