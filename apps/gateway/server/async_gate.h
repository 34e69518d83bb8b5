#pragma once
// A counting gate for tasks: at most N holders at once; the others wait without blocking a
// thread. Waiters are served by key (a source address): the next place goes to the waiting
// key served longest ago (one not served since it last held nothing counts as never served,
// such keys in the order they came), and a key's own waiters go first come first served. The
// gateway puts its password checks behind one, so a burst of sign-ins queues instead of filling the
// blocking pool (and memory) with Argon2id, and a source with many checks queued delays a sign-in
// from elsewhere only by the checks running when it comes, not by all of its own.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/oneshot.h"

namespace ov::gateway {

class AsyncGate {
 public:
  class Pass;

  /// A gate letting `capacity` holders through at once (0 counts as 1).
  explicit AsyncGate(std::size_t capacity);
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  /// Waits for a free place, in `key`'s turn, and holds it until the Pass is dropped.
  /// Cancelled while waiting: nothing is held (a place handed over meanwhile goes to the next
  /// in turn). The gate must outlive the Pass.
  asio::awaitable<Pass> enter(std::string_view key = {});

  /// Places held right now.
  std::size_t holders() const;
  /// Tasks waiting for a place right now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool granted = false;  ///< a place was handed to it (under the mutex)
    rt::OneShotSender<void> wake;
  };
  struct Key {
    std::size_t holding = 0;
    /// When it last got a place (grants are numbered from 1); 0 for never.
    std::uint64_t served = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  /// Gives back a place that `key` held.
  void leave(const std::string& key);
  /// Takes `waiter` of `key` out of the line (it was cancelled before a place came).
  void withdraw(const std::string& key, const std::shared_ptr<Waiter>& waiter);
  /// Forgets `key` when it holds nothing and nobody of it waits.
  void forget_if_idle(std::map<std::string, Key, std::less<>>::iterator at);

  mutable std::mutex mutex_;
  std::size_t free_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t grants_ = 0;
  /// The keys that hold places or wait for one.
  std::map<std::string, Key, std::less<>> keys_;
  /// The keys with waiters, in the order their first waiter came.
  std::list<std::string> turns_;
};

class AsyncGate::Pass {
 public:
  Pass() = default;
  Pass(AsyncGate* gate, std::string key) : gate_(gate), key_(std::move(key)) {}
  Pass(Pass&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)), key_(std::move(other.key_)) {}
  Pass& operator=(Pass&& other) noexcept {
    if (this != &other) {
      if (gate_) gate_->leave(key_);
      gate_ = std::exchange(other.gate_, nullptr);
      key_ = std::move(other.key_);
    }
    return *this;
  }
  ~Pass() {
    if (gate_) gate_->leave(key_);
  }

 private:
  AsyncGate* gate_ = nullptr;
  std::string key_;
};

}  // namespace ov::gateway
