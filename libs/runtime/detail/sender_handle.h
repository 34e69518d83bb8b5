#pragma once
// The counted handle both channel senders are made of: each copy counts as one sender, the
// last one dropped closes the channel, and two handles compare equal when they feed the
// same channel.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <utility>

#include "runtime/channel_error.h"
#include "runtime/detail/channel_core.h"

namespace ov::rt::detail {

template <class T>
class SenderHandle {
 public:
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
  bool same_channel(const SenderHandle& other) const { return core_ == other.core_; }

 protected:
  SenderHandle() = default;
  explicit SenderHandle(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  SenderHandle(const SenderHandle& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  SenderHandle& operator=(const SenderHandle& other) {
    if (this != &other) {
      SenderHandle copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~SenderHandle() { release(); }

  /// Queues `item` if the channel takes it now; Full or Closed give the item back.
  [[nodiscard]] std::expected<void, SendError<T>> push_now(T item) {
    if (!core_) return std::unexpected(SendError<T>{SendFailure::Closed, std::move(item)});
    if (auto failure = core_->try_push(item)) {
      return std::unexpected(SendError<T>{*failure, std::move(item)});
    }
    return {};
  }

  std::shared_ptr<ChannelCore<T>> core_;

 private:
  void release() {
    if (core_) core_->drop_sender();
    core_.reset();
  }
};

}  // namespace ov::rt::detail
