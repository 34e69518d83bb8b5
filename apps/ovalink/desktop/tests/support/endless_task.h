#pragma once
// A stand-in for a long task (a receive task, a host run): it waits until it is aborted and
// says when its frame has gone.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "runtime/sleep.h"

namespace ov::desktop::testing {

/// Sets its flag when the coroutine frame holding it is destroyed (the task ended).
struct EndFlag {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndFlag() { ended->store(true); }
};

/// Waits until aborted; `ended` turns true once its frame has gone.
inline asio::awaitable<void> wait_forever(std::shared_ptr<std::atomic<bool>> ended) {
  EndFlag flag{std::move(ended)};
  co_await rt::sleep_for(std::chrono::hours(24));
}

}  // namespace ov::desktop::testing
