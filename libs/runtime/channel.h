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
#include "runtime/detail/sender_handle.h"
#include "runtime/receiver.h"

namespace ov::rt {

template <class T>
class Sender : public detail::SenderHandle<T> {
 public:
  /// A sender of no channel: every send fails with Closed.
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core)
      : detail::SenderHandle<T>(std::move(core)) {}

  /// Queues `item`, waiting while the channel is full. Fails with Closed (item given back)
  /// when the receiver closed or dropped the channel. Cancelled while waiting: the item is
  /// not queued (it is dropped with the operation). Name the item first: with g++ 12,
  /// `co_await tx.send(Frame{...})` destroys the braced temporary twice.
  asio::awaitable<std::expected<void, SendError<T>>> send(T item) {
    auto core = this->core_;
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
  [[nodiscard]] std::expected<void, SendError<T>> try_send(T item) {
    return this->push_now(std::move(item));
  }
  /// send() for plain OS threads: blocks the thread while full. Never on a runtime thread.
  [[nodiscard]] std::expected<void, SendError<T>> blocking_send(T item) {
    if (!this->core_) return std::unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
    for (;;) {
      auto seen = this->core_->writable().epoch();
      auto failure = this->core_->try_push(item);
      if (!failure) return {};
      if (*failure == SendFailure::Closed) {
        return std::unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
      }
      this->core_->writable().wait_blocking(seen);
    }
  }
  friend bool operator==(const Sender& a, const Sender& b) { return a.same_channel(b); }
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

/// A bounded channel holding at most `capacity` items (0 counts as 1) that also weigh at
/// most `max_weight` in all (`weigh` gives an item's weight): a send that would pass the
/// weight overflows the channel as unbounded_channel's does (what is queued is dropped, the
/// channel stays closed, overflowed() says why).
template <class T>
Channel<T> channel(std::size_t capacity, std::size_t max_weight,
                   typename detail::ChannelCore<T>::Weigher weigh) {
  auto core =
      std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity, max_weight, weigh);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace ov::rt
