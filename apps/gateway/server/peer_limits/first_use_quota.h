#pragma once
// Registrations of devices the store has never seen (taken on trust, with any key), bounded
// per source and, for IPv6, per site too: one site's networks share one quota, so one holder
// of many networks cannot shut out genuinely new hosts elsewhere, nor fill the store.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/server/gateway_timing.h"
#include "gateway/server/peer_limits/source_quota.h"

namespace ov::gateway {

class FirstUseQuota {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FirstUseQuota(const GatewayLimits& limits);

  /// Whether a first-use registration from `source` (IPv6: its /64) and `site` (IPv6: its
  /// /48; none for IPv4) may go on at `now`; a grant is counted in both.
  bool take(std::string_view source, const std::optional<std::string>& site, Clock::time_point now);
  /// Gives back a grant of `source` and `site` taken in their current periods, for a
  /// registration refused after all.
  void give_back(std::string_view source, const std::optional<std::string>& site);

 private:
  SourceQuota by_source_;
  SourceQuota by_site_;
};

}  // namespace ov::gateway
