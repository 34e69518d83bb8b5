#include "desktop/autostart/host_autostart.h"

#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "base/utf8.h"
#include "cli/tcp_endpoint.h"
#include "desktop/app/command_args.h"
#include "platform/firewall.h"
#include "platform/process.h"
#include "runtime/blocking.h"

namespace ov::desktop {
namespace {

constexpr std::string_view kNotCompleted = "提权操作未完成（可能取消了 UAC）";

/// The argument vector that runs this executable with `args` under `elevation`.
platform::SpawnSpec elevated_spec(const Elevation& elevation,
                                  const std::vector<std::string>& args) {
  platform::SpawnSpec spec;
  if (elevation.as_root) {
    spec.program = elevation.program;
  } else {
    spec.program = elevation.pkexec;
    spec.argv.push_back(elevation.pkexec.string());
  }
  spec.argv.push_back(elevation.program.string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return spec;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

Elevation default_elevation() {
  Elevation elevation;
  elevation.program = platform::current_executable_path().value_or("");
  elevation.as_root = ::geteuid() == 0;
  return elevation;
}

GatewayResolver literal_gateway_resolver() {
  return [](std::string_view text) -> std::expected<std::string, std::string> {
    if (auto endpoint = cli::tcp_endpoint(text)) return endpoint_text(*endpoint);
    return std::unexpected(fmt::format("网关地址无效：{}", text));
  };
}

std::expected<void, std::string> run_elevated(const Elevation& elevation,
                                              const std::vector<std::string>& args) {
  if (elevation.program.empty()) return std::unexpected("无法确定本程序的路径（/proc/self/exe）");
  auto pid = platform::spawn_process(elevated_spec(elevation, args));
  if (!pid) return std::unexpected(fmt::format("提权启动失败：{}", pid.error().display()));
  const auto code = platform::reap_within(*pid, std::chrono::hours(24 * 365));
  // pkexec ends with 126 when the user dismisses the prompt and 127 when not authorised;
  // the host command's own failure is a failure as well.
  if (code != 0) return std::unexpected(std::string(kNotCompleted));
  return {};
}

void start_host_service(const Elevation& elevation) {
  if (elevation.program.empty()) return;
  auto pid = platform::spawn_process(elevated_spec(elevation, {"service", "start", "ov-host"}));
  if (!pid) return;
  // The starter runs as long as the service; its end is collected so it leaves no zombie.
  std::thread([child = *pid] {
    (void)platform::reap_within(child, std::chrono::hours(24 * 365 * 100));
  }).detach();
}

asio::awaitable<CommandResult> install_host_autostart_with(Elevation elevation,
                                                           GatewayResolver resolve, Json args) {
  auto gateway = optional_arg<std::string>(args, "install_host_autostart", "gateway");
  if (!gateway) co_return std::unexpected(gateway.error());
  const std::string trimmed(gateway->has_value() ? trim_unicode_space(**gateway) : "");
  std::vector<std::string> install{"host", "install"};
  std::string_view mode = "直连（不检查网关）";
  if (trimmed.empty()) {
    install.emplace_back("--direct");
  } else {
    auto address = resolve(trimmed);
    if (!address) co_return std::unexpected(address.error());
    install.emplace_back("--gateway");
    install.push_back(*address);
    mode = "中继（已写入网关）";
  }
  // Named, not written inside the co_await: g++ 12 destroys such closures twice.
  auto run_install = [elevation, install] { return run_elevated(elevation, install); };
  auto installed = co_await rt::spawn_blocking(std::move(run_install));
  if (!installed) co_return std::unexpected(installed.error());
  start_host_service(elevation);
  co_return Json(fmt::format(
      "已安装开机自启服务 ov-host，模式：{}（若弹出 UAC 请允许）。本机重启后也会自动被控。", mode));
}

asio::awaitable<CommandResult> uninstall_host_autostart_with(Elevation elevation) {
  auto run_uninstall = [elevation] { return run_elevated(elevation, {"host", "uninstall"}); };
  auto removed = co_await rt::spawn_blocking(std::move(run_uninstall));
  if (!removed) co_return std::unexpected(removed.error());
  co_return Json("已请求卸载开机自启服务（请在 UAC 提示中允许）");
}

asio::awaitable<CommandResult> install_host_autostart(CommandContext context, Json args) {
  (void)context;
  co_return co_await install_host_autostart_with(default_elevation(), literal_gateway_resolver(),
                                                 std::move(args));
}

asio::awaitable<CommandResult> uninstall_host_autostart(CommandContext context, Json args) {
  (void)context;
  (void)args;
  co_return co_await uninstall_host_autostart_with(default_elevation());
}

}  // namespace ov::desktop
