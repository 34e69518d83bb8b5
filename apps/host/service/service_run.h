#pragma once
// The host as a running service: the dispatcher (the control line its starter passed), the
// service main (logging, status reports, the launcher thread) and the control handler.
// Log target "ov_host::cli::service".

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "host/run/host_config.h"
#include "platform/service/service_control.h"

namespace ov::host {

/// How often the service main looks at the stop flag.
inline constexpr std::chrono::milliseconds kStopFlagPoll{200};

/// The handler's answer to `control`: stop and shutdown set `stop` and answer 0,
/// interrogate answers 0, anything else answers 120 (not implemented) and changes nothing.
std::uint32_t service_control_handler(std::uint32_t control, std::atomic<bool>& stop);

/// "service dispatcher failed: {}" over the reason the dispatcher could not start.
Error service_dispatch_error(const Error& reason);

/// Runs the service under its starter: keeps `config` and `notice` for the service main,
/// answers the starter's controls on this thread while the service main runs on its own,
/// and returns once the service stopped. The service main logs to ProgramData's
/// ovalink/ov-host.log (0600, folder 0700) and nowhere else, the notice without the access
/// code in it, reports running, starts the launcher, and at a stop reports stop pending,
/// waits until the launcher has ended and reaped the host, and reports stopped. Errors:
/// service_dispatch_error when the process was not started by a starter.
[[nodiscard]] Result<void> run_as_service(HostConfig config, std::optional<std::string> notice);

/// The notice as the service's log may keep it: the access code of the identity at
/// `identity_path` (when there is one) replaced by a pointer to `host show`.
std::string notice_for_log(const std::string& notice,
                           const std::optional<std::filesystem::path>& identity_path);

}  // namespace ov::host
