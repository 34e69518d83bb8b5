/*
 * Each throttle decides from the time since a remembered moment, keeping its counters under its
 * own mutex; a new period starts at the first call after the old one has run out, not on a fixed
 * grid. RepeatFilter only counts calls per kind.
 */
#include "log/throttle.h"

#include <utility>

namespace ov::log {

std::optional<std::size_t> Throttle::admit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The comparison is strict, so a call exactly one period after the last admitted one is
  // admitted.
  if (last_ && now - *last_ < period_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  const std::size_t held = held_back_;
  held_back_ = 0;
  return held;
}

std::optional<std::size_t> BurstThrottle::admit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!period_start_ || now - *period_start_ >= period_) {
    period_start_ = now;
    const std::size_t held = std::exchange(held_back_, 0);
    // After a period with lines held back, this one line stands for the whole period.
    written_ = held > 0 ? burst_ : 1;
    return held;
  }
  // After a period with lines held back, written_ already equals burst_, so every later line of
  // this period waits.
  if (written_ < burst_) {
    ++written_;
    return 0;
  }
  ++held_back_;
  return std::nullopt;
}

std::optional<std::size_t> KindThrottle::admit(std::string_view kind, Clock::time_point now) {
  Throttle* throttle = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) it = kinds_.try_emplace(std::string(kind), period_).first;
    throttle = &it->second;  // map nodes stay where they are
  }
  // The kind's own Throttle locks its own mutex, so the map lock is held only for the lookup.
  return throttle->admit(now);
}

RepeatFilter::Verdict RepeatFilter::admit(std::string_view kind) {
  auto it = seen_.find(kind);
  if (it == seen_.end()) it = seen_.emplace(std::string(kind), 0).first;
  const std::size_t n = ++it->second;
  if (n <= repeats_) return Verdict::Log;
  // With repeats 3, calls 1–3 log, call 4 is Last and every later call is Quiet.
  return n == repeats_ + 1 ? Verdict::Last : Verdict::Quiet;
}

}  // namespace ov::log
