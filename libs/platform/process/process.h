#pragma once
// Starting our own executable as a child and ending it: posix_spawn with an argument vector
// (never a command line to be split again), an environment built for the child alone, and
// reaping with waitpid so no ended child lingers.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ov::platform {

/// What to start.
struct SpawnSpec {
  std::filesystem::path program;
  /// The whole argument vector, argv[0] included.
  std::vector<std::string> argv;
  /// Changes to this process's environment for the child: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  /// A descriptor of ours the child gets as descriptor `second` (all others close on exec).
  std::optional<std::pair<int, int>> pass_fd;
};

/// Starts the child, SIGPIPE at its default action. Errors: posix_spawn's (the program cannot be
/// run).
[[nodiscard]] Result<pid_t> spawn_process(const SpawnSpec& spec);

/// The exit code of a wait status: the code of a normal exit, 128 + the signal of a killed one.
int exit_code_of(int wait_status);

/// Reaps `pid` if it has ended: its exit code, or nullopt while it runs.
std::optional<int> reap_if_ended(pid_t pid);

/// Waits up to `limit` for `pid` to end and reaps it: its exit code, or nullopt.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit);

/// Ends `pid`: SIGTERM, up to `grace` for it to end, then SIGKILL; always reaped on return.
/// Its exit code.
int terminate_and_reap(pid_t pid, std::chrono::milliseconds grace);

}  // namespace ov::platform
