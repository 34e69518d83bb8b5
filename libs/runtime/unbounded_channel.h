#pragma once
// Unbounded MPSC channel: send never waits. Senders are copyable; each copy counts, and the
// channel closes when the last is dropped. Thread-safe: send() may be called from runtime
// tasks and from plain OS threads alike.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <utility>

#include "runtime/channel_error.h"
#include "runtime/detail/channel_core.h"
#include "runtime/detail/sender_handle.h"
#include "runtime/receiver.h"

namespace ov::rt {

template <class T>
class UnboundedSender : public detail::SenderHandle<T> {
 public:
  /// A sender of no channel: every send fails with Closed.
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core)
      : detail::SenderHandle<T>(std::move(core)) {}

  /// Queues `item` at once; fails with Closed (item given back) when the receiver closed or
  /// dropped the channel.
  [[nodiscard]] std::expected<void, SendError<T>> send(T item) {
    return this->push_now(std::move(item));
  }

  friend bool operator==(const UnboundedSender& a, const UnboundedSender& b) {
    return a.same_channel(b);
  }
};

template <class T>
struct UnboundedChannel {
  UnboundedSender<T> sender;
  Receiver<T> receiver;
};

/// An unbounded channel.
template <class T>
UnboundedChannel<T> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace ov::rt
