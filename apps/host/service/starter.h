#pragma once
// The service starter: `ovalink service start|stop|interrogate|status [NAME]`, the manager
// of a registered service. `start` runs the registered program with its launch arguments
// and a control line (platform/service/service_control.h), records the states it reports in the
// registry and serves stop and interrogate requests on the service's control socket, until
// the service process ends; its exit code is the service's. Systemd's unit runs `start`;
// SIGTERM or SIGINT to the starter becomes a stop control.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::host {

/// Runs the starter with `args` (program path, then what followed the role word "service").
/// Returns the process's exit code: for `start` the service's, else 0 on success, 1 on a
/// failure (printed after "错误："), 2 for a bad command line.
int service_starter_main(const std::vector<std::string>& args);

/// Sends control `code` to the starter of `name` under `root` and returns the service's
/// answer. Errors: no starter listening, one that is not run by root (or by us), no answer
/// within 5 s.
[[nodiscard]] Result<std::uint32_t> send_service_control(const std::filesystem::path& root,
                                                         std::string_view name, std::uint32_t code);

}  // namespace ov::host
