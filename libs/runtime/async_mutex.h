#pragma once
// A mutex for coroutines: lock() suspends the task instead of blocking its thread, so a
// holder may wait on the network while others queue behind it. Cancelling a waiting lock()
// takes nothing. Built on a one-slot channel: the queued token is the lock.

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "runtime/channel.h"

namespace ov::rt {

class AsyncMutex {
 public:
  /// Held lock; releases on destruction. Movable, so a task can hand its lock along.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    /// Releases early; a second call does nothing.
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() {
    auto [tx, rx] = channel<Token>(1);
    held_ = std::move(tx);
    release_ = std::move(rx);
  }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits until the mutex is free and takes it.
  asio::awaitable<Guard> lock() {
    auto taken = co_await held_.send(Token{});
    (void)taken;  // the channel lives as long as this mutex: the send cannot fail
    co_return Guard(this);
  }
  /// Takes the mutex if it is free.
  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!held_.try_send(Token{})) return std::nullopt;
    return Guard(this);
  }

 private:
  struct Token {};
  void release() { (void)release_.try_recv(); }

  Sender<Token> held_;
  Receiver<Token> release_;
};

}  // namespace ov::rt
