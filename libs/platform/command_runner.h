#pragma once
// Running a system command with its output captured, behind an interface so that the
// firewall step can be checked with a recording runner.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::platform {

struct CommandOutput {
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Runs `program` (found by name) with `args`, each one argument of the new process,
  /// waits for its end and returns its exit code and captured output. Errors: the program
  /// cannot be started (the operating system's error).
  [[nodiscard]] virtual Result<CommandOutput> run(std::string_view program,
                                                  const std::vector<std::string>& args) = 0;
};

/// This platform's runner for firewall commands. The system firewall tool does not exist
/// here, so it runs nothing and answers as the tool does for a caller without
/// administrator rights (exit code 1, "请求的操作需要提升(作为管理员运行)。" on standard
/// error); the host then logs each rule as skipped.
CommandRunner& default_command_runner();

}  // namespace ov::platform
