#pragma once
// Whether the host service "ov-host" runs, asked of the service registry: a folder per
// installed service under a root, holding a "state" file with the service's current state
// as a decimal number (1 stopped, 2 start pending, 3 stop pending, 4 running, 5 continue
// pending, 6 pause pending, 7 paused), written by whoever runs the service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ov::platform {

/// The host service's name in the registry.
inline constexpr std::string_view kHostServiceName = "ov-host";
/// The state value of a running service.
inline constexpr std::uint32_t kServiceRunning = 4;

/// The registry root: OV_SERVICE_ROOT when set and not empty, else /var/lib/ovalink/services.
std::filesystem::path service_registry_root();

/// The current state of service `name` under `root`; nullopt when it is not installed or
/// its state cannot be read.
std::optional<std::uint32_t> query_service_state(const std::filesystem::path& root,
                                                 std::string_view name);

/// Whether "ov-host" is installed and reports state 4 (running). Never fails: anything
/// else, a missing registry included, is false.
bool host_service_running();
/// The same under an explicit registry root.
bool host_service_running(const std::filesystem::path& root);

}  // namespace ov::platform
