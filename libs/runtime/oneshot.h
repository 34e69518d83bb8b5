#pragma once
// One-shot signal: one value sent once from any thread to one waiting receiver.
// OneShot<void> carries no value: it fires, or its sender is dropped without firing; both
// wake the receiver. Waiting consumes nothing when cancelled; for OneShot<void> the fired
// state is never consumed, so a later recv() sees it again.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/channel_error.h"
#include "runtime/detail/wait_queue.h"

namespace ov::rt {

namespace detail {
template <class T>
struct OneShotCore {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::mutex m;
  std::optional<Value> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitQueue ready;
};
}  // namespace detail

template <class T>
class OneShotSender {
  using Core = detail::OneShotCore<T>;

 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  /// Dropping an unsent sender wakes the receiver with "sender dropped".
  ~OneShotSender() { release(); }

  /// Fires the signal with `value` (OneShot<void>: send() without a value). Returns false
  /// when the receiver is gone or this sender was used before; the value is then dropped.
  /// A value whose making throws leaves the sender as it was (to send again, or to be
  /// dropped, which wakes the receiver); the exception goes to the caller.
  template <class... V>
  bool send(V&&... value) {
    if (!core_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(core_->m);
      if (core_->receiver_alive) {
        if constexpr (std::is_void_v<T>) {
          static_assert(sizeof...(V) == 0, "OneShot<void>::send takes no value");
          core_->value.emplace(true);
        } else {
          core_->value.emplace(std::forward<V>(value)...);
        }
        delivered = true;
      }
      core_->sender_alive = false;
    }
    auto core = std::move(core_);
    if (delivered) core->ready.notify_all();
    return delivered;
  }
  /// Whether the receiver is gone (or this sender is empty).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->m);
    return !core_->receiver_alive;
  }

 private:
  void release() {
    auto core = std::move(core_);
    if (!core) return;
    {
      std::lock_guard lock(core->m);
      core->sender_alive = false;
    }
    core->ready.notify_all();
  }
  std::shared_ptr<Core> core_;
};

template <class T>
class OneShotReceiver {
  using Core = detail::OneShotCore<T>;
  using Result = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  /// Waits for the signal. OneShot<T>: the value, or std::nullopt when the sender was dropped
  /// without sending (or the value was taken before). OneShot<void>: true when it fired,
  /// false when the sender was dropped.
  asio::awaitable<Result> recv() {
    auto core = core_;
    if (!core) co_return Result{};
    for (;;) {
      auto seen = core->ready.epoch();
      {
        std::lock_guard lock(core->m);
        if (core->value) co_return take(*core);
        if (!core->sender_alive) co_return Result{};
      }
      co_await core->ready.wait(seen);
    }
  }
  /// The signal if it came: the value (or true); Empty while pending; Closed when the sender
  /// was dropped without sending.
  [[nodiscard]] std::expected<Result, RecvFailure> try_recv() {
    if (!core_) return std::unexpected(RecvFailure::Closed);
    std::lock_guard lock(core_->m);
    if (core_->value) return take(*core_);
    if (!core_->sender_alive) return std::unexpected(RecvFailure::Closed);
    return std::unexpected(RecvFailure::Empty);
  }

 private:
  static Result take(Core& core) {
    if constexpr (std::is_void_v<T>) {
      return true;
    } else {
      Result out(std::move(core.value));
      core.value.reset();
      return out;
    }
  }
  void release() {
    auto core = std::move(core_);
    if (!core) return;
    std::lock_guard lock(core->m);
    core->receiver_alive = false;
  }
  std::shared_ptr<Core> core_;
};

template <class T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

/// A new one-shot signal (T = void for a signal without value).
template <class T = void>
OneShot<T> oneshot() {
  auto core = std::make_shared<detail::OneShotCore<T>>();
  return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

}  // namespace ov::rt
