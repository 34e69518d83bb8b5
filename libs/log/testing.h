#pragma once
// For tests of any library: capture the log lines of a target to assert on them.

#include <spdlog/common.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov::log::testing {

struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;  ///< the formatted message, without time, level or target
};

/// Collects the lines of `target` and of its children (`ov_host` takes `ov_host::firewall`)
/// while it lives. It also lets those targets log at `level` and above whatever the filter
/// says, so a test sees its debug lines without setting OV_LOG.
class Capture {
 public:
  explicit Capture(std::string target, spdlog::level::level_enum level = spdlog::level::trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  /// The texts of the captured lines, oldest first.
  std::vector<std::string> texts() const;
  /// Whether a captured line contains `fragment`.
  bool contains(std::string_view fragment) const;
  /// Waits until a line containing `fragment` has been captured (lines logged by other
  /// threads included); false when `timeout` passes first.
  bool wait_for(std::string_view fragment, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  int override_id_;
};

}  // namespace ov::log::testing
