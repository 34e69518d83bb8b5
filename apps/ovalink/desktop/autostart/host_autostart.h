#pragma once
// The desktop application's host autostart commands: register the host service and start
// it, or remove it, by running this executable's own `host install` / `host uninstall` with
// the rights that needs — directly when the application runs as root, else through pkexec,
// which asks the user to authenticate.

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/command.h"
#include "desktop/peers/gateway_addr.h"
#include "platform/process/process_launcher.h"

namespace ov::desktop {

/// How the host command line is run with administrator rights.
struct Elevation {
  /// This executable; empty when it cannot be found.
  std::filesystem::path program;
  /// Already root: run the program directly.
  bool as_root = false;
  /// The authentication agent used otherwise (Debian's package `pkexec`).
  std::string pkexec = "/usr/bin/pkexec";
  /// Starts the service's starter, which runs on by itself.
  platform::ProcessLauncher* launcher = &platform::default_process_launcher();
};

/// The elevation of this process: its own executable, root or not.
Elevation default_elevation();

/// Runs the program with `args` elevated and waits for it (an argument vector throughout,
/// never a command line). Errors: when the agent is not there, "未找到提权程序 pkexec（{path}），
/// …" with the package that brings it and the command a root terminal can run instead;
/// "提权启动失败：{}" when it cannot be started otherwise; "提权操作未完成（可能取消了管理员
/// 授权）" when the person dismissed the prompt or was refused; "无法请求管理员授权…" with
/// pkexec's own words, what is missing (the polkit service, an authentication agent) and the
/// command a root terminal can run instead, when no prompt could be shown; and "以管理员身份
/// 运行 ovalink … 失败（退出码 N）：{its last line}" when the command itself failed.
[[nodiscard]] std::expected<void, std::string> run_elevated(const Elevation& elevation,
                                                            const std::vector<std::string>& args);

/// Starts the service "ov-host" through its starter (`service start ov-host`), elevated and
/// detached; what becomes of it is not reported.
void start_host_service(const Elevation& elevation);

/// `install_host_autostart` with its elevation and resolver given: `gateway` null or blank
/// installs in direct mode ("host", "install", "--direct"), else in relay mode with the
/// address resolve_gateway_addr gives ("--gateway", "ip:port"; its failure text ends the
/// command before anything runs); then the service is started. Answer:
/// "已安装开机自启服务 ov-host，模式：{}（若弹出管理员授权请允许）。本机重启后也会自动被控。".
asio::awaitable<CommandResult> install_host_autostart_with(
    Elevation elevation, Json args, GatewayResolver resolver = system_gateway_resolver());
/// `uninstall_host_autostart` with its elevation given ("host", "uninstall"). Answer:
/// "已请求卸载开机自启服务（请在管理员授权提示中允许）".
asio::awaitable<CommandResult> uninstall_host_autostart_with(Elevation elevation);

/// The commands as the dispatcher calls them (this process's elevation).
asio::awaitable<CommandResult> install_host_autostart(CommandContext context, Json args);
asio::awaitable<CommandResult> uninstall_host_autostart(CommandContext context, Json args);

class CommandTable;
/// Adds `install_host_autostart` and `uninstall_host_autostart` (both asynchronous).
void register_autostart_commands(CommandTable& table);

}  // namespace ov::desktop
