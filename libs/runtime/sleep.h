#pragma once
// Timer waits for tasks, without pulling Asio's timer headers into every caller.

#include <asio/awaitable.hpp>
#include <chrono>

namespace ov::rt {

/// Completes after `duration` on the current executor. Cancellation throws
/// asio::system_error(operation_aborted).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace ov::rt
