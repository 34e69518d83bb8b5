#pragma once
// `host install` and `host uninstall`: register the host as the system service "ov-host"
// (started at boot by the service starter, under systemd where it runs) and remove it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::host {

inline constexpr std::string_view kServiceDisplayName = "Vantorra";
inline constexpr std::string_view kServiceDescription = "Vantorra 远程桌面被控服务";

/// Whether an argument stays in the launch arguments.
enum class ArgumentVerdict { Keep, Drop };

/// Drop for exactly "install", "uninstall", "--install" and "--uninstall" (case matters),
/// keep for anything else.
ArgumentVerdict install_argument_filter(std::string_view argument);

/// The arguments the service is started with: `raw` (the process's arguments after the
/// program path) with the subcommand word the filter drops left out — only in the place of
/// a subcommand, never an option's value — and `--password` with its value left out (the
/// code goes into host.json once, at install), then "--service".
std::vector<std::string> service_launch_arguments(const std::vector<std::string>& raw);

/// Where a registration goes.
struct ServiceTarget {
  /// The service registry's root.
  std::filesystem::path registry_root;
  /// The root under which the systemd unit goes ("/" where systemd runs); none: no unit.
  std::optional<std::filesystem::path> unit_root;
  /// The program the service runs.
  std::filesystem::path program;
};

/// This machine's target: service_registry_root(); OV_SYSTEMD_ROOT when set, else "/" when
/// systemd runs (/run/systemd/system exists); the running executable.
ServiceTarget default_service_target();

/// The systemd unit's path under `unit_root`.
std::filesystem::path systemd_unit_path(const std::filesystem::path& unit_root);
/// The link that has systemd start the unit at boot (multi-user.target wants it), relative
/// to the unit, as `systemctl enable` makes it.
std::filesystem::path systemd_boot_link_path(const std::filesystem::path& unit_root);
/// The unit: a simple service whose ExecStart runs the starter for "ov-host", each word
/// quoted for systemd (`%` and `$` escaped).
std::string systemd_unit_text(const std::filesystem::path& program,
                              const std::filesystem::path& registry_root);

/// Registers "ov-host" with the launch arguments of `raw`, prints "service registered: …",
/// "start with: …" and "launch arguments: …", writes the systemd unit where `target` has
/// one (and prints where) with its boot link, then asks for the firewall rules of 43120 and
/// 43121. The service is not started. Errors (nothing printed): "IO error in winapi call"
/// over the cause (the service exists, the registry cannot be written); a failed unit or
/// link write after registering ("无法设置开机启动（{link}）：{}").
[[nodiscard]] Result<void> install_service(const std::vector<std::string>& raw,
                                           const ServiceTarget& target, std::ostream& out);

/// Stops "ov-host" when it is not stopped (a stop control through its starter, then up to
/// 20 looks `poll_pause` apart until it is stopped and its starter has ended), removes its
/// registration, unit file and boot link and
/// prints "service removed: ov-host". Errors: "IO error in winapi call" over the cause (not
/// installed, cannot remove).
[[nodiscard]] Result<void> uninstall_service(
    const ServiceTarget& target, std::ostream& out,
    std::chrono::milliseconds poll_pause = std::chrono::milliseconds(500));

}  // namespace ov::host
