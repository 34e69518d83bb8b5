#pragma once
// Running the elevation (pkexec, or the program itself as root) and keeping what it said on
// standard error: pkexec says there why it could not ask, which its exit code alone does not
// tell apart from a refusal.

#include <string>
#include <vector>

#include "base/error.h"

namespace ov::desktop {

/// How a run ended: its exit code (128 + the signal of a killed one) and the last
/// kElevatedErrorsKept bytes it wrote to standard error.
struct ElevatedRun {
  int code = 0;
  std::string errors;
};

/// What is kept of a run's standard error: its reasons come in its last lines.
inline constexpr std::size_t kElevatedErrorsKept = 16 * 1024;

/// Starts `program` with the whole vector `argv` (argv[0] included), its standard error on
/// a pipe of ours, and waits for it to end however long that takes (a person answers the
/// prompt). Its standard output stays ours. Errors: the program cannot be started.
[[nodiscard]] Result<ElevatedRun> run_keeping_errors(const std::string& program,
                                                     const std::vector<std::string>& argv);

}  // namespace ov::desktop
