#include "desktop/autostart/host_autostart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "desktop/app/command_args.h"
#include "desktop/autostart/elevated_run.h"
#include "platform/firewall.h"
#include "platform/process/process.h"
#include "runtime/blocking.h"

namespace ov::desktop {
namespace {

constexpr std::string_view kNotCompleted = "提权操作未完成（可能取消了管理员授权）";

// pkexec's exit codes of its own: the prompt dismissed, and not authorised or not asked.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;
// How pkexec says why, on standard error: it could not reach the authority (polkitd, over
// the system bus), no authentication agent runs on the desktop, the person was refused.
constexpr std::string_view kNoAuthority = "Error getting authority";
constexpr std::string_view kNoAgent = "No authentication agent found";
constexpr std::string_view kRefused = "Not authorized";

/// The program and arguments that run this executable with `args` under `elevation`.
std::pair<std::string, std::vector<std::string>> elevated_command(
    const Elevation& elevation, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (!elevation.as_root) argv.push_back(elevation.program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return {elevation.as_root ? elevation.program.string() : elevation.pkexec, std::move(argv)};
}

/// The error when the authentication agent `agent` is not installed: which program, the
/// package that brings it, and the command line (`args` of this executable) a root
/// terminal can run instead.
std::string missing_agent_text(const std::string& agent, const std::vector<std::string>& args) {
  return fmt::format(
      "未找到提权程序 pkexec（{}），无法取得管理员授权。请先安装：apt install pkexec"
      "（Debian 12；较早版本的软件包名为 policykit-1），或在终端以 root 身份运行：ovalink {}",
      agent, fmt::join(args, " "));
}

/// The lines of `text` that say something, as valid UTF-8.
std::vector<std::string> said_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const auto line = trim_unicode_space(text.substr(at, end - at));
    if (!line.empty()) lines.push_back(to_utf8_lossy(line));
    at = end + 1;
  }
  return lines;
}

/// The line of `lines` that holds `phrase`, if one does.
const std::string* line_with(const std::vector<std::string>& lines, std::string_view phrase) {
  for (const auto& line : lines) {
    if (line.find(phrase) != std::string::npos) return &line;
  }
  return nullptr;
}

/// Why an elevated run of this executable with `args` did not end with 0. A refusal or a
/// dismissed prompt is the person's answer; pkexec failing to ask at all (no authority, no
/// agent) names what is missing and the root command that does the same; anything else is
/// the command's own failure, with its last word.
std::string elevation_failure(const Elevation& elevation, const std::vector<std::string>& args,
                              const ElevatedRun& run) {
  const auto lines = said_lines(run.errors);
  const auto command = fmt::format("ovalink {}", fmt::join(args, " "));
  if (!elevation.as_root) {
    if (const auto* line = line_with(lines, kNoAuthority)) {
      return fmt::format(
          "无法请求管理员授权：系统的授权服务 polkit 没有运行或无法连接（pkexec：{}）。"
          "请让管理员启动它（systemctl start polkit；软件包 polkitd，需系统 D-Bus），"
          "或在终端以 root 身份运行：{}",
          *line, command);
    }
    if (const auto* line = line_with(lines, kNoAgent)) {
      return fmt::format(
          "无法请求管理员授权：桌面上没有运行 polkit 身份验证代理，没有人能回答授权提示"
          "（pkexec：{}）。请在桌面会话中启动一个身份验证代理，或在终端以 root 身份运行：{}",
          *line, command);
    }
    if (run.code == kPkexecDismissed ||
        (run.code == kPkexecNotAuthorised && line_with(lines, kRefused) != nullptr)) {
      return std::string(kNotCompleted);
    }
    if (run.code == kPkexecNotAuthorised) {
      const auto why = lines.empty() ? std::string("退出码 127") : "pkexec：" + lines.front();
      return fmt::format("无法请求管理员授权（{}）。请在终端以 root 身份运行：{}", why, command);
    }
  }
  if (lines.empty()) return fmt::format("以管理员身份运行 {} 失败（退出码 {}）", command, run.code);
  return fmt::format("以管理员身份运行 {} 失败（退出码 {}）：{}", command, run.code, lines.back());
}

}  // namespace

Elevation default_elevation() {
  Elevation elevation;
  elevation.program = platform::current_executable_path().value_or("");
  elevation.as_root = ::geteuid() == 0;
  return elevation;
}

std::expected<void, std::string> run_elevated(const Elevation& elevation,
                                              const std::vector<std::string>& args) {
  if (elevation.program.empty()) return std::unexpected("无法确定本程序的路径（/proc/self/exe）");
  // Said before the attempt: a bare "No such file or directory" names neither the program
  // nor where to get it.
  if (!elevation.as_root && ::access(elevation.pkexec.c_str(), F_OK) != 0 && errno == ENOENT) {
    return std::unexpected(missing_agent_text(elevation.pkexec, args));
  }
  const auto [program, argv] = elevated_command(elevation, args);
  std::vector<std::string> whole{program};
  whole.insert(whole.end(), argv.begin(), argv.end());
  auto run = run_keeping_errors(program, whole);
  if (!run) return std::unexpected(fmt::format("提权启动失败：{}", run.error().display()));
  if (run->code != 0) return std::unexpected(elevation_failure(elevation, args, *run));
  return {};
}

void start_host_service(const Elevation& elevation) {
  if (elevation.program.empty()) return;
  const auto [program, argv] = elevated_command(elevation, {"service", "start", "ov-host"});
  (void)elevation.launcher->launch(program, argv);
}

asio::awaitable<CommandResult> install_host_autostart_with(Elevation elevation, Json args,
                                                           GatewayResolver resolver) {
  auto gateway = optional_arg<std::string>(args, "install_host_autostart", "gateway");
  if (!gateway) co_return std::unexpected(gateway.error());
  const std::string trimmed(gateway->has_value() ? trim_unicode_space(**gateway) : "");
  std::vector<std::string> install{"host", "install"};
  std::string_view mode = "直连（不检查网关）";
  if (trimmed.empty()) {
    install.emplace_back("--direct");
  } else {
    auto address = co_await resolve_gateway_addr(trimmed, std::move(resolver));
    if (!address) co_return std::unexpected(address.error());
    install.emplace_back("--gateway");
    install.push_back(endpoint_text(*address));
    mode = "中继（已写入网关）";
  }
  // Named, not written inside the co_await: g++ 12 destroys such closures twice.
  auto run_install = [elevation, install] { return run_elevated(elevation, install); };
  auto installed = co_await rt::spawn_blocking(std::move(run_install));
  if (!installed) co_return std::unexpected(installed.error());
  start_host_service(elevation);
  co_return Json(fmt::format(
      "已安装开机自启服务 ov-host，模式：{}（若弹出管理员授权请允许）。本机重启后也会自动被控。",
      mode));
}

asio::awaitable<CommandResult> uninstall_host_autostart_with(Elevation elevation) {
  auto run_uninstall = [elevation] { return run_elevated(elevation, {"host", "uninstall"}); };
  auto removed = co_await rt::spawn_blocking(std::move(run_uninstall));
  if (!removed) co_return std::unexpected(removed.error());
  co_return Json("已请求卸载开机自启服务（请在管理员授权提示中允许）");
}

asio::awaitable<CommandResult> install_host_autostart(CommandContext context, Json args) {
  (void)context;
  co_return co_await install_host_autostart_with(default_elevation(), std::move(args));
}

asio::awaitable<CommandResult> uninstall_host_autostart(CommandContext context, Json args) {
  (void)context;
  (void)args;
  co_return co_await uninstall_host_autostart_with(default_elevation());
}

}  // namespace ov::desktop
