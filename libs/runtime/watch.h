#pragma once
// Watch: one sender publishes the latest value, many receivers read it and wait for changes.
// The channel closes when the sender is dropped. Thread-safe; waits consume nothing when
// cancelled.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/wait_queue.h"

namespace ov::rt {

namespace detail {
template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitQueue changed;
};
}  // namespace detail

template <class T>
class WatchReceiver {
  using Core = detail::WatchCore<T>;

 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<Core> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {}

  /// A copy of the current value (not marked as seen).
  T borrow() const {
    std::lock_guard lock(core_->m);
    return core_->value;
  }
  /// A copy of the current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(core_->m);
    seen_ = core_->version;
    return core_->value;
  }
  /// Waits for a value newer than the last one seen and marks it seen: true; false when the
  /// sender is gone and no unseen value is left.
  asio::awaitable<bool> changed() {
    auto core = core_;
    for (;;) {
      auto epoch = core->changed.epoch();
      {
        std::lock_guard lock(core->m);
        if (core->version != seen_) {
          seen_ = core->version;
          co_return true;
        }
        if (core->closed) co_return false;
      }
      co_await core->changed.wait(epoch);
    }
  }
  /// Whether the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(core_->m);
    return core_->closed;
  }

 private:
  std::shared_ptr<Core> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
  using Core = detail::WatchCore<T>;

 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  /// Closes the watch: receivers' changed() returns false once they have seen the last value.
  ~WatchSender() { release(); }

  /// Publishes `value` and wakes the receivers waiting in changed().
  void send(T value) {
    {
      std::lock_guard lock(core_->m);
      std::swap(core_->value, value);
      ++core_->version;
    }
    core_->changed.notify_all();
  }  // the old value is destroyed here, outside the lock
  /// A copy of the current value.
  T borrow() const {
    std::lock_guard lock(core_->m);
    return core_->value;
  }
  /// A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(core_->m);
    return WatchReceiver<T>(core_, core_->version);
  }

 private:
  void release() {
    auto core = std::move(core_);
    if (!core) return;
    {
      std::lock_guard lock(core->m);
      core->closed = true;
    }
    core->changed.notify_all();
  }
  std::shared_ptr<Core> core_;
};

template <class T>
struct Watch {
  WatchSender<T> sender;
  WatchReceiver<T> receiver;
};

/// A new watch holding `initial`; the receiver has seen it.
template <class T>
Watch<T> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace ov::rt
