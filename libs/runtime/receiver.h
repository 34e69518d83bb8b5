#pragma once
// The receiving end of a bounded or unbounded channel: one consumer, move-only.
//
// Close-after-drain: once the channel is closed (every sender dropped, or close() called)
// the items already queued are still handed out; only then does recv() yield std::nullopt.
// Cancellation: every wait here consumes nothing when it is cancelled; an item is taken
// from the queue only by an operation that then completes with it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "runtime/channel_error.h"
#include "runtime/detail/channel_core.h"

namespace ov::rt {

template <class T>
class Receiver {
 public:
  /// A receiver of no channel: it is closed and empty.
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  /// Closes the channel and drops the items still queued; senders get their items back.
  ~Receiver() { release(); }

  /// The next item, waiting for one; std::nullopt once closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    auto core = core_;
    if (!core) co_return std::nullopt;
    for (;;) {
      auto seen = core->readable().epoch();
      RecvFailure failure{};
      if (auto item = core->try_pop(failure)) co_return item;
      if (failure == RecvFailure::Closed) co_return std::nullopt;
      co_await core->readable().wait(seen);
    }
  }
  /// Completes when recv() would not wait (an item is queued, or the channel is closed and
  /// drained); takes nothing, so it can race other waits (e.g. with `||`) without loss.
  asio::awaitable<void> ready() {
    auto core = core_;
    if (!core) co_return;
    for (;;) {
      auto seen = core->readable().epoch();
      if (core->is_ready()) co_return;
      co_await core->readable().wait(seen);
    }
  }
  /// The next item if one is queued; Empty, or Closed once closed and drained.
  [[nodiscard]] std::expected<T, RecvFailure> try_recv() {
    if (!core_) return std::unexpected(RecvFailure::Closed);
    RecvFailure failure{};
    if (auto item = core_->try_pop(failure)) return std::move(*item);
    return std::unexpected(failure);
  }
  /// recv() for plain OS threads: blocks the thread. Never call it on a runtime thread.
  std::optional<T> blocking_recv() {
    if (!core_) return std::nullopt;
    for (;;) {
      auto seen = core_->readable().epoch();
      RecvFailure failure{};
      if (auto item = core_->try_pop(failure)) return item;
      if (failure == RecvFailure::Closed) return std::nullopt;
      core_->readable().wait_blocking(seen);
    }
  }
  /// blocking_recv() waiting at most `timeout`: the item, Timeout, or Closed.
  [[nodiscard]] std::expected<T, RecvFailure> blocking_recv_for(
      std::chrono::steady_clock::duration timeout) {
    if (!core_) return std::unexpected(RecvFailure::Closed);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto seen = core_->readable().epoch();
      RecvFailure failure{};
      if (auto item = core_->try_pop(failure)) return std::move(*item);
      if (failure == RecvFailure::Closed) return std::unexpected(RecvFailure::Closed);
      if (!core_->readable().wait_blocking_until(seen, deadline)) {
        // One last look: an item may have arrived with the deadline.
        if (auto item = core_->try_pop(failure)) return std::move(*item);
        return std::unexpected(failure == RecvFailure::Closed ? RecvFailure::Closed
                                                              : RecvFailure::Timeout);
      }
    }
  }
  /// Closes the channel: senders fail from now on, queued items can still be received.
  void close() {
    if (core_) core_->close();
  }
  /// Whether the channel is closed (items may still be queued).
  bool is_closed() const { return !core_ || core_->is_closed(); }

 private:
  void release() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

}  // namespace ov::rt
