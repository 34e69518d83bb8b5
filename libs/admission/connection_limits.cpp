/*
 * Derives a listener's connection bounds from a descriptor limit and the descriptors already open,
 * and raises the soft limit to the hard one; current_connection_bounds feeds connection_bounds
 * this process's figures.
 */
#include "admission/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace ov::admission {

std::size_t site_share(std::size_t unproven, std::size_t unproven_per_source) {
  // E.g. unproven 475 and per-source 64: 475 / 4 = 118, above 64, so 118; with unproven 100, 25
  // rises to 64.
  return std::min(unproven, std::max(unproven_per_source, unproven / kUnprovenSiteShare));
}

ConnectionBounds connection_bounds(std::size_t limit, std::size_t in_use) {
  const std::size_t taken = in_use + kDescriptorReserve;
  // When the reserve and open descriptors use up the limit, one place remains. Limit 1024, 10 in
  // use: open 950, unproven 475, 64 unproven per source, 950 per source, site 118, reserve 491.
  const std::size_t open = limit > taken ? limit - taken : 1;
  const std::size_t unproven = std::max<std::size_t>(1, open / 2);
  const std::size_t per_source = std::min(unproven, kUnprovenPerSource);
  return ConnectionBounds{.open = open,
                          .unproven = unproven,
                          .unproven_per_source = per_source,
                          .per_source = std::min(open, kPlacesPerSource),
                          .unproven_per_site = site_share(unproven, per_source),
                          .reserve = reserve_for(unproven, open)};
}

std::size_t reserve_for(std::size_t unproven, std::size_t open) {
  return std::min(open, unproven + kDisplacedSlack);
}

ConnectionBounds current_connection_bounds() {
  rlimit limit{};
  // A failed query assumes 1024.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = 1024;
  std::size_t in_use = 0;
  std::error_code ec;
  // A directory error stops the count at what was counted.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++in_use;
  }
  // An unlimited soft limit counts as 2^20.
  const std::size_t cap = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : limit.rlim_cur;
  return connection_bounds(cap, in_use);
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the old soft limit is kept and returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : limit.rlim_cur;
}

}  // namespace ov::admission
