#pragma once
// The host's inbound firewall rules: one for the direct TCP port, one for the UDP discovery
// port, one for the host program. Each is deleted and added again, so one of each name
// exists with the current port or path. Nothing here can stop the host from starting.
// Log target "ov_host::firewall".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/command_runner.h"

namespace ov::platform {

/// The rules for `tcp_port` (unless 0), `udp_port` (unless 0) and the running executable,
/// through the default runner.
void ensure_firewall_rules(std::uint16_t tcp_port, std::uint16_t udp_port);
/// The same through `runner`, with `exe` as the program path (none: no program rule, and no
/// log line for it).
void ensure_firewall_rules(std::uint16_t tcp_port, std::uint16_t udp_port, CommandRunner& runner,
                           const std::optional<std::filesystem::path>& exe);

/// Deletes (result ignored) and adds the inbound rule `name` for `protocol`/`port`; logs
/// "防火墙已放行 {}/{}（{}）" or reports the failure as "防火墙放行 {}/{}".
void ensure_port_rule(CommandRunner& runner, std::string_view name, std::string_view protocol,
                      std::uint16_t port);

/// Logs a failed rule: info "{}已跳过：{}" when the error is the default runner's
/// kFirewallNotManaged; info "{}已跳过：当前不是管理员，直连一般仍可用" when the error's text
/// contains "提升", "管理员" or "拒绝访问"; else warning "{}失败（可忽略）：{}".
void report_firewall_failure(std::string_view description, const ErrorBase& error);

/// Runs the firewall tool with `args`. Exit code 0: success. Otherwise an error whose text is
/// its trimmed standard error, or its trimmed standard output when that is empty (UTF-8,
/// invalid sequences replaced). Errors also: the tool cannot be started.
[[nodiscard]] Result<void> run_netsh(CommandRunner& runner, const std::vector<std::string>& args);

/// Full path of the running executable; nullopt when it cannot be found.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace ov::platform
