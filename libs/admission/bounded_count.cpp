/*
 * Keeps a mutex-guarded count against a fixed bound: take raises it unless the bound is reached,
 * and returns a Held whose charge lowers it again through give_back.
 */
#include "admission/bounded_count.h"

#include <algorithm>

namespace ov::admission {

std::shared_ptr<BoundedCount> BoundedCount::create(std::size_t bound) {
  return std::make_shared<BoundedCount>(Private{}, std::max<std::size_t>(1, bound));
}

std::optional<BoundedCount::Held> BoundedCount::take() {
  {
    std::lock_guard lock(mutex_);
    if (held_ >= bound_) return std::nullopt;
    ++held_;
  }
  return Held(shared_from_this());
}

std::size_t BoundedCount::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void BoundedCount::give_back() {
  std::lock_guard lock(mutex_);
  --held_;
}

}  // namespace ov::admission
