#pragma once
// Waiting for a condition with a deadline, for state that another thread changes and that
// offers nothing to wait on (a counter, a file, a table). Tests wait with this instead of
// sleeping a fixed time and then asserting. Header-only, for every test program.

#include <chrono>
#include <thread>

namespace ov::testsupport {

/// Generous for a loaded machine running the sanitizer build.
inline constexpr std::chrono::milliseconds kEventually{5000};

/// Checks `done` until it holds (true) or `limit` passes (false).
template <class Pred>
bool eventually(Pred done, std::chrono::steady_clock::duration limit = kEventually) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ov::testsupport
