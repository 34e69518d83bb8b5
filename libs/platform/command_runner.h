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

/// Why the default runner runs no firewall command: this system has no such tool, and the
/// host leaves the system's firewall (ufw, nftables, …) to its administrator, root or not.
inline constexpr std::string_view kFirewallNotManaged =
    "本系统的防火墙不由本程序设置；若启用了防火墙（如 ufw），请自行放行";

/// This platform's runner for firewall commands. The system firewall tool does not exist
/// here, so it runs nothing and answers that the tool cannot be started, with
/// kFirewallNotManaged as the reason; the host then logs each rule as skipped for it.
CommandRunner& default_command_runner();

}  // namespace ov::platform
