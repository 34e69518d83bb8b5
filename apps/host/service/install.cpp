/*
 * Registers the host as a service and removes it again. install_service turns the process
 * arguments into launch arguments and registers the entry. Where a unit root is known, it then
 * writes a systemd unit that runs the starter and links that unit into multi-user.target's wants
 * folder. Firewall rules are asked for last. uninstall_service stops the service through its
 * starter, polls until the service state reads stopped and the starter's control socket no longer
 * accepts, then deletes the registration and the unit files. Registry failures are wrapped in the
 * same context text.
 */
#include "host/service/install.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "base/utf8.h"
#include "host/cli/cli_args.h"
#include "host/service/starter.h"
#include "platform/atomic_file.h"
#include "platform/firewall.h"
#include "platform/service/local_socket.h"
#include "platform/service/service_control.h"
#include "platform/service/service_registry.h"
#include "platform/service/service_state.h"

namespace ov::host {
namespace {

// With the default 500 ms pause this bounds the wait at about 10 seconds.
constexpr int kUninstallPolls = 20;

Error service_call_error(Error cause) {
  return std::move(cause).context("IO error in winapi call");
}

/// One word of an ExecStart line: quoted, with what systemd would expand escaped.
std::string systemd_word(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    // A double quote or backslash gets a backslash before it; % and $ are doubled, so 5%$x becomes
    // "5%%$$x".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    // The lossy conversion is only for the printed line; the registered arguments keep their raw
    // bytes.
    out += to_utf8_lossy(word);
  }
  return out;
}

}  // namespace

ArgumentVerdict install_argument_filter(std::string_view argument) {
  // The match is exact and case-sensitive, so "Install" or "--install=x" are kept.
  for (std::string_view word : {"install", "uninstall", "--install", "--uninstall"}) {
    if (argument == word) return ArgumentVerdict::Drop;
  }
  return ArgumentVerdict::Keep;
}

std::vector<std::string> service_launch_arguments(const std::vector<std::string>& raw) {
  const cli::Command command = build_host_command();
  std::vector<std::string> kept;
  bool subcommand_seen = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& word = raw[i];
    if (word.starts_with("--")) {
      const cli::Arg* option = command.find_arg(std::string_view(word).substr(2));
      // A value is taken only for a known option that is not a flag and has a word after it. The
      // value is skipped together with its option, so a value that reads "install" is never taken
      // for the subcommand.
      const bool takes_value = option != nullptr && !option->is_flag() && i + 1 < raw.size();
      if (word == "--password") {
        if (takes_value) ++i;
        continue;
      }
      kept.push_back(word);
      if (takes_value) kept.push_back(raw[++i]);
      continue;
    }
    // The role word comes first; the first word after it is the subcommand.
    if (i > 0 && !subcommand_seen) {
      subcommand_seen = true;
      if (install_argument_filter(to_utf8_lossy(word)) == ArgumentVerdict::Drop) continue;
    }
    kept.push_back(word);
  }
  // --service is appended every time, even if raw already contains it.
  kept.emplace_back("--service");
  return kept;
}

ServiceTarget default_service_target() {
  ServiceTarget target;
  target.registry_root = platform::service_registry_root();
  // An empty OV_SYSTEMD_ROOT counts as unset. Without it and without /run/systemd/system there is
  // no unit root, so install writes no unit.
  if (const char* root = std::getenv("OV_SYSTEMD_ROOT"); root != nullptr && *root != '\0') {
    target.unit_root = root;
  } else {
    std::error_code ec;
    if (std::filesystem::is_directory("/run/systemd/system", ec)) target.unit_root = "/";
  }
  // An unknown executable path becomes empty, which install_service refuses before registering
  // anything.
  target.program = platform::current_executable_path().value_or("");
  return target;
}

std::filesystem::path systemd_unit_path(const std::filesystem::path& unit_root) {
  return unit_root / "etc/systemd/system" / fmt::format("{}.service", platform::kHostServiceName);
}

std::filesystem::path systemd_boot_link_path(const std::filesystem::path& unit_root) {
  return unit_root / "etc/systemd/system/multi-user.target.wants" /
         fmt::format("{}.service", platform::kHostServiceName);
}

std::string systemd_unit_text(const std::filesystem::path& program,
                              const std::filesystem::path& registry_root) {
  std::string text = "[Unit]\n";
  text += fmt::format("Description={}\n", kServiceDescription);
  text += "After=network.target\n\n[Service]\nType=simple\n";
  text +=
      fmt::format("Environment={}\n", systemd_word("OV_SERVICE_ROOT=" + registry_root.string()));
  text += fmt::format("ExecStart={} {} {} {}\n", systemd_word(program.string()),
                      systemd_word("service"), systemd_word("start"),
                      systemd_word(platform::kHostServiceName));
  text += "KillMode=mixed\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

Result<void> install_service(const std::vector<std::string>& raw, const ServiceTarget& target,
                             std::ostream& out) {
  if (target.program.empty()) {
    return std::unexpected(Error("无法确定本程序的路径（/proc/self/exe）"));
  }
  platform::ServiceEntry entry;
  entry.name = std::string(platform::kHostServiceName);
  entry.display_name = std::string(kServiceDisplayName);
  entry.description = std::string(kServiceDescription);
  entry.program = target.program;
  entry.arguments = service_launch_arguments(raw);
  // Registration comes first, so a later unit or link failure returns with the service already
  // registered.
  if (auto registered = platform::register_service(target.registry_root, entry); !registered) {
    return std::unexpected(service_call_error(std::move(registered.error())));
  }
  const std::string_view name = platform::kHostServiceName;
  std::string text = fmt::format("service registered: {} (auto start, LocalSystem)\n", name);
  text += fmt::format("start with: systemctl start {}\n", name);
  text += fmt::format("launch arguments: {}\n", joined(entry.arguments));
  // Flushed before the unit is written, so these lines are already out if that write fails.
  out << text << std::flush;
  if (target.unit_root) {
    const auto unit = systemd_unit_path(*target.unit_root);
    if (auto written = platform::write_file_atomic(
            unit, systemd_unit_text(target.program, target.registry_root), 0644, 0755);
        !written) {
      return written;
    }
    out << fmt::format("systemd unit: {}\n", unit.string()) << std::flush;
    // What `systemctl enable` makes: without it systemd would never start the unit at boot.
    const auto link = systemd_boot_link_path(*target.unit_root);
    std::error_code ec;
    std::filesystem::create_directories(link.parent_path(), ec);
    // A stale link is removed first so create_symlink does not fail on it. ec is reused across all
    // three calls, and create_symlink's own outcome is what the check below sees.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(std::filesystem::path("..") / unit.filename(), link, ec);
    if (ec) {
      return std::unexpected(
          Error(fmt::format("无法设置开机启动（{}）：{}", link.string(), ec.message())));
    }
  }
  // Runs only after every step above that can fail has succeeded.
  platform::ensure_firewall_rules(43120, 43121);
  return {};
}

Result<void> uninstall_service(const ServiceTarget& target, std::ostream& out,
                               std::chrono::milliseconds poll_pause) {
  const std::string_view name = platform::kHostServiceName;
  auto entry = platform::load_service(target.registry_root, name);
  if (!entry) return std::unexpected(service_call_error(std::move(entry.error())));
  if (!*entry) {
    return std::unexpected(
        service_call_error(Error(fmt::format("指定的服务未安装：{}", name), Fault::Peer)));
  }
  const auto stopped = [&] {
    // A state that cannot be read counts as stopped.
    const auto state = platform::query_service_state(target.registry_root, name);
    return !state || *state == static_cast<std::uint32_t>(platform::ServiceState::Stopped);
  };
  // The starter writes the final state and removes its socket as it ends; removing the
  // folder under those writes fails, so wait for the starter too.
  const auto starter_ended = [&] {
    // A successful connect means the starter still serves its control socket; a failed one counts
    // as ended.
    return !platform::connect_local(platform::service_control_path(target.registry_root, name));
  };
  const auto settled = [&] { return stopped() && starter_ended(); };
  if (!settled()) {
    // The stop control is sent only while the service is not stopped; if only the starter is left,
    // the loop just waits for it.
    if (!stopped()) {
      (void)send_service_control(target.registry_root, name, platform::kControlStop);
    }
    for (int poll = 0; poll < kUninstallPolls && !settled(); ++poll) {
      std::this_thread::sleep_for(poll_pause);
    }
  }
  // Deletion goes ahead even when the polls ran out before the service settled.
  if (auto deleted = platform::delete_service(target.registry_root, name); !deleted) {
    return std::unexpected(service_call_error(std::move(deleted.error())));
  }
  if (target.unit_root) {
    // Removal errors are ignored, so an already missing unit or link does not fail the uninstall.
    std::error_code ec;
    std::filesystem::remove(systemd_boot_link_path(*target.unit_root), ec);
    std::filesystem::remove(systemd_unit_path(*target.unit_root), ec);
  }
  out << fmt::format("service removed: {}\n", name) << std::flush;
  return {};
}

}  // namespace ov::host
