#pragma once
// The shared state of one MPSC channel: a FIFO under a mutex (optionally bounded by the sum
// of its items' weights), sender count, close flags and the wait queues of the receiver
// (readable), blocked senders (writable) and closed().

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
  /// The weight of one item, for channels bounded by the sum of their items' weights.
  using Weigher = std::size_t (*)(const T&);

  /// At most `capacity` items; with `weigh`, also at most `max_weight` in all (see try_push).
  explicit ChannelCore(std::size_t capacity, std::size_t max_weight = 0, Weigher weigh = nullptr)
      : capacity_(capacity), max_weight_(max_weight), weigh_(weigh) {}

  /// Queues `item` unless full or closed; on failure the item stays with the caller. An
  /// item that would take the queued weight past the maximum overflows the channel: it is
  /// refused as Closed, everything queued is dropped and the channel stays closed.
  std::optional<SendFailure> try_push(T& item) {
    std::deque<T> dropped;  // destroyed after the lock is released
    bool overflow = false;
    {
      std::lock_guard lock(m_);
      if (closed_) return SendFailure::Closed;
      if (items_.size() >= capacity_) return SendFailure::Full;
      const std::size_t weight = weigh_ ? weigh_(item) : 0;
      if (weight > max_weight_ - weight_) {
        closed_ = overflowed_ = overflow = true;
        weight_ = 0;
        dropped.swap(items_);
      } else {
        weight_ += weight;
        items_.push_back(std::move(item));
      }
    }
    readable_.notify_all();
    if (!overflow) return std::nullopt;
    writable_.notify_all();
    closed_wq_.notify_all();
    return SendFailure::Closed;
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
      if (weigh_) weight_ -= weigh_(*item);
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
  /// Whether a send passed the maximum weight (which closed the channel).
  bool overflowed() const {
    std::lock_guard lock(m_);
    return overflowed_;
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
      weight_ = 0;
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
  std::size_t max_weight_;
  Weigher weigh_;
  std::size_t weight_ = 0;  ///< the weight of the items queued, when weighed
  std::size_t senders_ = 1;
  bool closed_ = false;
  bool overflowed_ = false;
  WaitQueue readable_;
  WaitQueue writable_;
  WaitQueue closed_wq_;
};

}  // namespace ov::rt::detail
