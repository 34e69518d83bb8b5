#pragma once
// The one waiting primitive under every channel, signal and task handle: an event count.
// A waiter reads epoch(), checks its condition under its own lock, and waits only if the
// epoch is still the one it read; a notifier changes the state first and then calls
// notify_all(). No wake-up is lost and nothing is consumed by waiting, which is what makes
// every wait built on it safe to cancel.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace ov::rt::detail {

class WaitQueue {
 public:
  WaitQueue();
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  /// The current epoch; read it before checking the condition that a wait depends on.
  std::uint64_t epoch() const noexcept;
  /// Advances the epoch and wakes every waiter, async and blocking. Any thread.
  void notify_all() noexcept;
  /// Completes once the epoch differs from `seen` (at once if it already does). Cancelling
  /// it (any cancellation type) makes it throw asio::system_error(operation_aborted).
  asio::awaitable<void> wait(std::uint64_t seen);
  /// Blocks the calling OS thread until the epoch differs from `seen`. Not on a runtime thread.
  void wait_blocking(std::uint64_t seen);
  /// As wait_blocking, but gives up at `deadline`; returns false when it gave up.
  bool wait_blocking_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ov::rt::detail
