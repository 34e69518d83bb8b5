#pragma once
// A flood test opens thousands of sockets: this raises the test process's descriptor limit
// (its children inherit it) for as long as the test runs.

#include <sys/resource.h>

#include <algorithm>

namespace ov::testsupport {

/// Raises this process's soft descriptor limit to `wanted` (at most the hard limit); the
/// old limit comes back when dropped.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = std::min(wanted, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

  /// The soft limit in force now.
  static rlim_t current() {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit saved_{};
};

}  // namespace ov::testsupport
