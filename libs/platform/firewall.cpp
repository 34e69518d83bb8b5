/*
 * Keeps the host's inbound firewall rules by driving the netsh tool through a CommandRunner, and
 * never fails the caller. Each rule is deleted by name and then added anew. run_netsh turns a
 * non-zero exit into an error carrying the tool's own text, and report_firewall_failure sorts such
 * errors into skipped or failed log lines. The two-argument ensure_firewall_rules wires in the
 * default runner and the path read from /proc/self/exe. With the default runner every add comes
 * back as kFirewallNotManaged and is logged as skipped.
 */
#include "platform/firewall.h"

#include <fmt/format.h>

#include <system_error>

#include "base/utf8.h"
#include "log/log.h"

namespace ov::platform {

namespace {

const auto& firewall_log() {
  static const auto logger = log::get("ov_host::firewall");
  return logger;
}

// Strips ASCII whitespace from both ends; empty or all-space text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> delete_rule_args(std::string_view name) {
  return {"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", name)};
}

}  // namespace

Result<void> run_netsh(CommandRunner& runner, const std::vector<std::string>& args) {
  auto output = runner.run("netsh", args);
  // A runner that could not start the tool passes its error through unchanged.
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->exit_code == 0) return {};
  std::string text(trim(to_utf8_lossy(output->standard_error)));
  // Standard output serves as the message only when standard error trims to nothing; when both are
  // empty the error's text is empty.
  if (text.empty()) text = std::string(trim(to_utf8_lossy(output->standard_output)));
  return std::unexpected(Error(std::move(text), Fault::System));
}

void report_firewall_failure(std::string_view description, const ErrorBase& error) {
  const std::string text = error_chain(error);
  // Exact equality: the runner's reason matches only when it is the whole chained text.
  if (text == kFirewallNotManaged) {
    firewall_log()->info("{}已跳过：{}", description, text);
    return;
  }
  // Any one of these words anywhere in the text counts as a missing-rights failure.
  for (std::string_view word : {"提升", "管理员", "拒绝访问"}) {
    if (text.find(word) != std::string::npos) {
      firewall_log()->info("{}已跳过：当前不是管理员，直连一般仍可用", description);
      return;
    }
  }
  firewall_log()->warn("{}失败（可忽略）：{}", description, text);
}

void ensure_port_rule(CommandRunner& runner, std::string_view name, std::string_view protocol,
                      std::uint16_t port) {
  (void)run_netsh(runner, delete_rule_args(name));
  const std::vector<std::string> add = {"advfirewall",
                                        "firewall",
                                        "add",
                                        "rule",
                                        fmt::format("name={}", name),
                                        "dir=in",
                                        "action=allow",
                                        fmt::format("protocol={}", protocol),
                                        fmt::format("localport={}", port),
                                        "profile=any",
                                        "enable=yes"};
  if (auto added = run_netsh(runner, add); !added) {
    report_firewall_failure(fmt::format("防火墙放行 {}/{}", protocol, port), added.error());
    return;
  }
  firewall_log()->info("防火墙已放行 {}/{}（{}）", protocol, port, name);
}

void ensure_firewall_rules(std::uint16_t tcp_port, std::uint16_t udp_port, CommandRunner& runner,
                           const std::optional<std::filesystem::path>& exe) {
  if (tcp_port != 0) ensure_port_rule(runner, "ovalink TCP direct", "TCP", tcp_port);
  if (udp_port != 0) ensure_port_rule(runner, "ovalink UDP discovery", "UDP", udp_port);
  if (!exe) return;
  // The path is converted to UTF-8, with invalid sequences replaced, before it goes into the
  // program= argument.
  const std::string path = to_utf8_lossy(exe->string());
  constexpr std::string_view kProgramRule = "ovalink host program";
  (void)run_netsh(runner, delete_rule_args(kProgramRule));
  const std::vector<std::string> add = {"advfirewall",
                                        "firewall",
                                        "add",
                                        "rule",
                                        fmt::format("name={}", kProgramRule),
                                        "dir=in",
                                        "action=allow",
                                        fmt::format("program={}", path),
                                        "profile=any",
                                        "enable=yes"};
  if (auto added = run_netsh(runner, add); !added) {
    report_firewall_failure("防火墙程序规则", added.error());
    return;
  }
  firewall_log()->info("防火墙已放行程序入站：{}", path);
}

void ensure_firewall_rules(std::uint16_t tcp_port, std::uint16_t udp_port) {
  ensure_firewall_rules(tcp_port, udp_port, default_command_runner(), current_executable_path());
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  // /proc/self/exe is the kernel's link to the running binary; any error or an empty target yields
  // nullopt.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace ov::platform
