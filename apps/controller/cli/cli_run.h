#pragma once
// The controller role's main, called by the process entry.

#include <string>
#include <vector>

#include "base/error.h"

namespace ov::controller {

/// Runs the controller role with `args`: the program path first, then every argument that
/// followed the role word "controller" (the entry supplies "--help" when there were
/// none). A help request or a bad argument prints the parser's text and ends the process
/// (exit code 0 or 2) without returning. Otherwise sets up logging, builds the runtime and
/// runs the one subcommand. Result: success, or the error chain that the process entry
/// prints after "错误：".
[[nodiscard]] Result<void> controller_cli_run(std::vector<std::string> args);

}  // namespace ov::controller
