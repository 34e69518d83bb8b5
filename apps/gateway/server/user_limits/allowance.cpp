/*
 * Keeps one theoretical arrival time per allowance. Each grant pushes it one interval further, and
 * a grant is refused once that would put it more than interval times burst ahead of now.
 */
#include "gateway/server/user_limits/allowance.h"

#include <algorithm>

namespace ov::gateway {

bool Allowance::take(Clock::time_point now) {
  const Clock::duration allowance = rate_.interval * rate_.burst;
  std::lock_guard lock(mutex_);
  const Clock::time_point from = std::max(due_, now);
  // With interval 1 s and burst 3, starting at due_ = now, grants one to three leave due_ 1, 2 and
  // 3 s ahead. A fourth would be 4 s ahead, so it is refused and due_ is unchanged.
  if (from + rate_.interval - now > allowance) return false;
  due_ = from + rate_.interval;
  return true;
}

std::optional<Allowance::Clock::time_point> Allowance::reserve(Clock::time_point now,
                                                               Clock::duration most) {
  const Clock::duration allowance = rate_.interval * rate_.burst;
  std::lock_guard lock(mutex_);
  const Clock::time_point from = std::max(due_, now);
  // take() grants at `at` once from + interval - at fits within the allowance.
  const Clock::time_point at = std::max(now, from + rate_.interval - allowance);
  if (at - now > most) return std::nullopt;
  due_ = from + rate_.interval;
  return at;
}

void Allowance::give_back() {
  std::lock_guard lock(mutex_);
  due_ -= rate_.interval;
}

bool Allowance::whole(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return due_ <= now;
}

}  // namespace ov::gateway
