#pragma once
// Shared helpers of the host tests: the process-state guards, and waiting for a condition
// with a deadline.

#include <chrono>
#include <thread>

#include "tests/support/scoped_state.h"

namespace ov::host::testing {

using testsupport::ScopedEnv;
using TempDir = testsupport::ScratchDir;

/// Checks `done` until it holds or `limit` passes; for state changed by another thread
/// that offers nothing to wait on.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ov::host::testing
