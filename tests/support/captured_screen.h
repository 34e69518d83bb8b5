#pragma once
// A private X screen that a host in the test's own process captures. A capture thread that
// outlives its screen writes to a server that has gone, and an X client doing so dies by
// SIGPIPE, which a test's process does not ignore. So the screen goes after every capture
// thread: declare it before the runtime the host runs on (the host's sessions, tasks of that
// runtime, keep its capture thread until the runtime ends). Its end checks that none is left.
// Header-only.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/support/xvfb.h"

namespace ov::testing {

/// The host's capture threads (named "ov-capture") alive in this process.
inline std::size_t capture_threads_alive() {
  std::size_t alive = 0;
  std::error_code ec;
  for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(thread.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "ov-capture") ++alive;
  }
  return alive;
}

class CapturedScreen : public Xvfb {
 public:
  using Xvfb::Xvfb;
  CapturedScreen(const CapturedScreen&) = delete;
  CapturedScreen& operator=(const CapturedScreen&) = delete;
  ~CapturedScreen() {
    EXPECT_EQ(capture_threads_alive(), 0u)
        << "a capture thread outlives its screen: the screen was declared after the runtime?";
  }
};

}  // namespace ov::testing
