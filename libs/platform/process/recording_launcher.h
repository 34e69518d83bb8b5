#pragma once
// A launcher that starts nothing, for the tests of callers.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process_launcher.h"

namespace ov::platform {

/// A launcher for tests: records each call and starts nothing; `fail_with` makes every
/// launch fail with that text.
class RecordingProcessLauncher final : public ProcessLauncher {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const Call&, const Call&) = default;
  };

  [[nodiscard]] Result<void> launch(std::string_view program,
                                    const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(program), args});
    if (!fail_with_.empty()) return std::unexpected(Error(fail_with_));
    return {};
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    fail_with_ = std::move(text);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::string fail_with_;
};

}  // namespace ov::platform
