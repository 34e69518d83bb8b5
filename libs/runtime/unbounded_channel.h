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
#include "runtime/receiver.h"

namespace ov::rt {

template <class T>
class UnboundedSender {
 public:
  /// A sender of no channel: every send fails with Closed.
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  UnboundedSender(const UnboundedSender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  UnboundedSender& operator=(const UnboundedSender& other) {
    if (this != &other) {
      UnboundedSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~UnboundedSender() { release(); }

  /// Queues `item` at once; fails with Closed (item given back) when the receiver closed or
  /// dropped the channel.
  std::expected<void, SendError<T>> send(T item) {
    if (!core_) return std::unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
    if (auto failure = core_->try_push(item)) {
      return std::unexpected(SendError<T>{*failure, std::move(item)});
    }
    return {};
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
  bool same_channel(const UnboundedSender& other) const { return core_ == other.core_; }
  friend bool operator==(const UnboundedSender& a, const UnboundedSender& b) {
    return a.same_channel(b);
  }

 private:
  void release() {
    if (core_) core_->drop_sender();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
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
