#include "gateway/server/user_limits/allowance.h"

#include <algorithm>

namespace ov::gateway {

bool Allowance::take(Clock::time_point now) {
  const Clock::duration allowance = rate_.interval * rate_.burst;
  std::lock_guard lock(mutex_);
  const Clock::time_point from = std::max(due_, now);
  if (from + rate_.interval - now > allowance) return false;
  due_ = from + rate_.interval;
  return true;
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
