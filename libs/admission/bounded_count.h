#pragma once
// A plain count of things held at once, at most so many: each taken place given back when
// its holder drops it (or gives it back early). The host bounds the relay bridges it sets up
// at once with one.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "base/charge.h"

namespace ov::admission {

/// Thread-safe; shared by the places it gives.
class BoundedCount : public std::enable_shared_from_this<BoundedCount> {
  struct Private {};

 public:
  class Held;

  /// A count of at most `bound` (at least 1).
  static std::shared_ptr<BoundedCount> create(std::size_t bound);
  BoundedCount(Private, std::size_t bound) : bound_(bound) {}

  /// A place, or none when `bound()` are held.
  std::optional<Held> take();
  std::size_t held() const;
  std::size_t bound() const { return bound_; }

 private:
  void give_back();

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
};

/// One place of a BoundedCount, given back when dropped or by release(). Empty by default.
class BoundedCount::Held {
 public:
  Held() = default;
  /// Gives the place back now (idempotent).
  void release() { held_.reset(); }

 private:
  friend class BoundedCount;
  struct Giving {
    using Owner = std::shared_ptr<BoundedCount>;
    using Token = bool;
    static void give_back(Owner& count, Token&) noexcept { count->give_back(); }
  };
  explicit Held(std::shared_ptr<BoundedCount> count) : held_(std::move(count), true) {}

  Charge<Giving> held_;
};

}  // namespace ov::admission
