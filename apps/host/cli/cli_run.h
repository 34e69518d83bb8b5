#pragma once
// The host role's main, called by the process entry.

#include <string>
#include <vector>

#include "base/error.h"

namespace ov::host {

/// Runs the host role with `args`: the program path first, then every argument that
/// followed the role word "host". A help request or a bad argument prints the parser's
/// text and ends the process (exit code 0 or 2) without returning. Otherwise runs
/// `install`, `uninstall`, `show`, `passwd`, the service, or the host in the foreground.
/// Result: success, or the error chain that the process entry prints after "错误：".
[[nodiscard]] Result<void> host_cli_run(std::vector<std::string> args);

}  // namespace ov::host
