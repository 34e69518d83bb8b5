#pragma once
// Starting other programs: detached (an installer, a file manager) or waited for (an
// elevated helper). Always an argument vector, never a command line for a shell to split,
// behind an interface so that callers can be checked with a recording launcher.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  /// Starts `program` (looked up in PATH when it has no slash) with `args` in a session of
  /// its own and returns without waiting; the child is reaped in the background. Errors:
  /// the program cannot be started (the operating system's error).
  [[nodiscard]] virtual Result<void> start_detached(std::string_view program,
                                                    const std::vector<std::string>& args) = 0;
  /// Starts `program` with `args` and waits for its end: its exit code (128 + signal when
  /// a signal ended it).
  [[nodiscard]] virtual Result<int> run_and_wait(std::string_view program,
                                                 const std::vector<std::string>& args) = 0;
};

/// The real launcher (posix_spawnp).
ProcessLauncher& system_process_launcher();

}  // namespace ov::platform
