#pragma once
// How many times one source may do something in a period (a first-use registration): the
// first `per_period` are granted, the rest refused until the source's period has run. The
// table is bounded without sources ever sharing a quota: when it is full, the source whose
// period began longest ago is forgotten (it starts afresh if it comes back).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "admission/source_table.h"

namespace ov::gateway {

class SourceQuota {
 public:
  using Clock = std::chrono::steady_clock;

  SourceQuota(std::size_t per_period, Clock::duration period, std::size_t tracked)
      : per_period_(per_period), period_(period), windows_(tracked) {}
  SourceQuota(const SourceQuota&) = delete;
  SourceQuota& operator=(const SourceQuota&) = delete;

  /// Whether `source` may go on at `now`; a grant is counted.
  bool take(std::string_view source, Clock::time_point now);

  /// Gives back a grant of `source` taken in its current period (the step it was for did
  /// not happen after all).
  void give_back(std::string_view source);

  /// Sources tracked now.
  std::size_t size() const;

 private:
  struct Window {
    Clock::time_point since;
    std::size_t used = 0;
  };

  const std::size_t per_period_;
  const Clock::duration period_;
  mutable std::mutex mutex_;
  admission::SourceTable<Window> windows_;
};

}  // namespace ov::gateway
