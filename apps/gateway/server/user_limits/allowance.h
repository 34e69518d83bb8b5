#pragma once
// Grants at a bounded rate with a burst: so many at once, then one every interval, however
// they are spread (a generic cell rate: one time point is all it keeps). Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "gateway/server/gateway_timing.h"

namespace ov::gateway {

class Allowance {
 public:
  using Clock = std::chrono::steady_clock;

  Allowance(Rate rate, Clock::time_point now) : rate_(rate), due_(now) {}
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;

  /// Whether one more may be granted at `now`; a grant is counted.
  bool take(Clock::time_point now);
  /// The earliest time from `now` at which one more may be granted, when that comes within
  /// `most`: the grant is counted now, for that time (at once when it is `now`). None, and
  /// nothing counted, when it is further off. Grants reserved so go in the order they were
  /// asked for.
  std::optional<Clock::time_point> reserve(Clock::time_point now, Clock::duration most);
  /// Gives back a grant just taken: what it was for did not happen after all.
  void give_back();
  /// Whether the whole burst is there again at `now`: nothing was granted for as long as it
  /// takes to renew it.
  bool whole(Clock::time_point now) const;

 private:
  const Rate rate_;
  mutable std::mutex mutex_;
  /// The theoretical arrival time: grants go on while it stays within the burst's allowance
  /// ahead of now.
  Clock::time_point due_;
};

}  // namespace ov::gateway
