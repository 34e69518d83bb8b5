#pragma once
// A counting gate for tasks: at most N holders at once; the others wait, first come first
// served, without blocking a thread. The gateway puts its password checks behind one, so a
// burst of sign-ins queues instead of filling the blocking pool (and memory) with Argon2id.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "runtime/oneshot.h"

namespace ov::gateway {

class AsyncGate {
 public:
  class Pass;

  /// A gate letting `capacity` holders through at once (0 counts as 1).
  explicit AsyncGate(std::size_t capacity);
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  /// Waits for a free place and holds it until the Pass is dropped. Cancelled while
  /// waiting: nothing is held (a place handed over meanwhile goes to the next in line).
  /// The gate must outlive the Pass.
  asio::awaitable<Pass> enter();

  /// Places held right now.
  std::size_t holders() const;

 private:
  struct Waiter {
    bool granted = false;  ///< a place was handed to it (under the mutex)
    rt::OneShotSender<void> wake;
  };

  void leave();

  mutable std::mutex mutex_;
  std::size_t free_;
  std::size_t held_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

class AsyncGate::Pass {
 public:
  Pass() = default;
  explicit Pass(AsyncGate* gate) : gate_(gate) {}
  Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  Pass& operator=(Pass&& other) noexcept {
    if (this != &other) {
      if (gate_) gate_->leave();
      gate_ = std::exchange(other.gate_, nullptr);
    }
    return *this;
  }
  ~Pass() {
    if (gate_) gate_->leave();
  }

 private:
  AsyncGate* gate_ = nullptr;
};

}  // namespace ov::gateway
