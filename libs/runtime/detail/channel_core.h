#pragma once
// The shared state of one MPSC channel: a FIFO under a mutex, sender count, close flags and
// the wait queues of the receiver (readable), blocked senders (writable) and closed().

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/channel_error.h"
#include "runtime/detail/wait_queue.h"

namespace ov::rt::detail {

template <class T>
class ChannelCore {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  /// Queues `item` unless full or closed; on failure the item stays with the caller.
  std::optional<SendFailure> try_push(T& item) {
    {
      std::lock_guard lock(m_);
      if (closed_) return SendFailure::Closed;
      if (items_.size() >= capacity_) return SendFailure::Full;
      items_.push_back(std::move(item));
    }
    readable_.notify_all();
    return std::nullopt;
  }

  /// Takes the oldest item; Empty or Closed (closed and drained) when there is none.
  std::optional<T> try_pop(RecvFailure& failure) {
    std::optional<T> item;
    bool was_full = false;
    {
      std::lock_guard lock(m_);
      if (items_.empty()) {
        failure = closed_ ? RecvFailure::Closed : RecvFailure::Empty;
        return std::nullopt;
      }
      was_full = items_.size() >= capacity_;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    if (was_full) writable_.notify_all();
    return item;
  }

  /// Whether recv would not wait: an item is queued or the channel is closed.
  bool is_ready() const {
    std::lock_guard lock(m_);
    return !items_.empty() || closed_;
  }
  bool is_closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }

  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(m_);
      if (--senders_ > 0 || closed_) return;
      closed_ = true;
    }
    readable_.notify_all();
    closed_wq_.notify_all();
  }
  /// The receiver closes: no more sends; queued items stay to be drained.
  void close() {
    {
      std::lock_guard lock(m_);
      if (closed_) return;
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
    closed_wq_.notify_all();
  }
  /// The receiver is gone: close and drop everything queued (outside the lock).
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      dropped.swap(items_);
    }
    writable_.notify_all();
    closed_wq_.notify_all();
  }

  WaitQueue& readable() { return readable_; }
  WaitQueue& writable() { return writable_; }
  WaitQueue& closed_queue() { return closed_wq_; }

 private:
  mutable std::mutex m_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t senders_ = 1;
  bool closed_ = false;
  WaitQueue readable_;
  WaitQueue writable_;
  WaitQueue closed_wq_;
};

}  // namespace ov::rt::detail
