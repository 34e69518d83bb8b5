#pragma once
// The service registry: one folder per installed service under a root (service_state.h),
// holding the registration ("service.json": names, start mode, account, program and its
// launch arguments), the current state ("state") and the starter's control socket.
// Folders are 0700 and files 0600: the launch arguments and the state are root's business.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::platform {

/// One registration.
struct ServiceEntry {
  std::string name;
  std::string display_name;
  std::string description;
  std::string start_mode = "auto";
  std::string account = "LocalSystem";
  std::filesystem::path program;
  /// The arguments after the program path, each passed as one argument, unchanged.
  std::vector<std::string> arguments;
};

/// Service states, as the registry's "state" file holds them.
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

/// The folder of service `name` under `root`.
std::filesystem::path service_folder(const std::filesystem::path& root, std::string_view name);
/// Where the starter of service `name` listens for stop and interrogate requests.
std::filesystem::path service_control_path(const std::filesystem::path& root,
                                           std::string_view name);

/// Registers `entry` (state stopped). Errors: the name is not a plain file name, the service
/// is already installed (the first registration stays unchanged), the folder or the files
/// cannot be written.
[[nodiscard]] Result<void> register_service(const std::filesystem::path& root,
                                            const ServiceEntry& entry);

/// The registration of `name`; nullopt when it is not installed. Errors: unreadable or
/// malformed registration.
[[nodiscard]] Result<std::optional<ServiceEntry>> load_service(const std::filesystem::path& root,
                                                               std::string_view name);

/// Removes the registration of `name` with its folder. Errors: not installed, cannot remove.
[[nodiscard]] Result<void> delete_service(const std::filesystem::path& root, std::string_view name);

/// Records the current state of an installed service. Errors: not installed (a deleted
/// service's folder is never made again), the file cannot be written.
[[nodiscard]] Result<void> write_service_state(const std::filesystem::path& root,
                                               std::string_view name, ServiceState state);

}  // namespace ov::platform
