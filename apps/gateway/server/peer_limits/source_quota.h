#pragma once
// How many times one source may do something in a period (a first-use registration): the
// first `per_period` are granted, the rest refused until the source's period has run. The
// table is bounded: once full, sources past it share one quota.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ov::gateway {

class SourceQuota {
 public:
  using Clock = std::chrono::steady_clock;

  SourceQuota(std::size_t per_period, Clock::duration period, std::size_t tracked)
      : per_period_(per_period), period_(period), tracked_(tracked) {}
  SourceQuota(const SourceQuota&) = delete;
  SourceQuota& operator=(const SourceQuota&) = delete;

  /// Whether `source` may go on at `now`; a grant is counted.
  bool take(std::string_view source, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point since;
    std::size_t used = 0;
  };

  const std::size_t per_period_;
  const Clock::duration period_;
  const std::size_t tracked_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace ov::gateway
