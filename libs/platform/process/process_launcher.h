#pragma once
// Starting a program that runs on by itself (a file manager showing a folder), behind an
// interface so that callers can be checked with a recording launcher.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  /// Starts `program` (found by name on PATH) with `args`, each one argument of the new
  /// process, and returns without waiting for it. Errors: the program cannot be started
  /// (the operating system's error text).
  [[nodiscard]] virtual Result<void> launch(std::string_view program,
                                            const std::vector<std::string>& args) = 0;
};

/// The real launcher: the program runs in a session of its own with default signal
/// handling, and its end is collected in the background so it leaves no zombie.
ProcessLauncher& default_process_launcher();

}  // namespace ov::platform
