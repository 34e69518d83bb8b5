#pragma once
// Bounded MPSC channel: senders wait (or fail with Full) when `capacity` items are queued.
// Senders are copyable; each copy counts, and the channel closes when the last is dropped.
// Thread-safe: senders may be used from runtime tasks and from plain OS threads alike.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <utility>

#include "runtime/channel_error.h"
#include "runtime/detail/channel_core.h"
#include "runtime/receiver.h"

namespace ov::rt {

template <class T>
class Sender {
 public:
  /// A sender of no channel: every send fails with Closed.
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  /// Queues `item`, waiting while the channel is full. Fails with Closed (item given back)
  /// when the receiver closed or dropped the channel. Cancelled while waiting: the item is
  /// not queued (it is dropped with the operation). Name the item first: with g++ 12,
  /// `co_await tx.send(Frame{...})` destroys the braced temporary twice.
  asio::awaitable<std::expected<void, SendError<T>>> send(T item) {
    auto core = core_;
    if (!core) co_return std::unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
    for (;;) {
      auto seen = core->writable().epoch();
      auto failure = core->try_push(item);
      if (!failure) co_return std::expected<void, SendError<T>>();
      if (*failure == SendFailure::Closed) {
        co_return std::unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
      }
      co_await core->writable().wait(seen);
    }
  }
  /// Queues `item` if there is room: Full or Closed give the item back.
  std::expected<void, SendError<T>> try_send(T item) {
    if (!core_) return std::unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
    if (auto failure = core_->try_push(item)) {
      return std::unexpected(SendError<T>{*failure, std::move(item)});
    }
    return {};
  }
  /// send() for plain OS threads: blocks the thread while full. Never on a runtime thread.
  std::expected<void, SendError<T>> blocking_send(T item) {
    if (!core_) return std::unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
    for (;;) {
      auto seen = core_->writable().epoch();
      auto failure = core_->try_push(item);
      if (!failure) return {};
      if (*failure == SendFailure::Closed) {
        return std::unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
      }
      core_->writable().wait_blocking(seen);
    }
  }
  /// Whether the receiver closed or dropped the channel.
  bool is_closed() const { return !core_ || core_->is_closed(); }
  /// Completes once the receiver has closed or dropped the channel.
  asio::awaitable<void> closed() {
    auto core = core_;
    if (!core) co_return;
    for (;;) {
      auto seen = core->closed_queue().epoch();
      if (core->is_closed()) co_return;
      co_await core->closed_queue().wait(seen);
    }
  }
  /// Whether both senders feed the same channel.
  bool same_channel(const Sender& other) const { return core_ == other.core_; }
  friend bool operator==(const Sender& a, const Sender& b) { return a.same_channel(b); }

 private:
  void release() {
    if (core_) core_->drop_sender();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

/// A bounded channel holding at most `capacity` items (0 counts as 1).
template <class T>
Channel<T> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace ov::rt
