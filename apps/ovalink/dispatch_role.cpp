#include "ovalink/dispatch_role.h"

#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"
#include "controller/cli/cli_run.h"
#include "gateway/server/gateway_cli_run.h"
#include "host/cli/cli_run.h"
#include "host/service/starter.h"
#include "ovalink/console.h"
#include "ovalink/desktop_module.h"

namespace ov::gui {
namespace {

// The line on the separate plug-in edition is left out: that edition is not part of
// this system.
constexpr std::string_view kHelpText =
    "Vantorra —— Kolvex科技远程桌面（程序文件 ovalink，直接运行打开图形界面）\n"
    "\n"
    "日常用法：\n"
    "  ovalink     打开图形界面（启停被控、连接对方、开机自启均在界面内）\n"
    "\n"
    "门户拉起（环境变量自动连接，仅「被控窗口」；完整版亦可）：\n"
    "  OVALINK_AUTO_CONNECT=1\n"
    "  OVALINK_VIEWER_ONLY=1\n"
    "  OVALINK_DEVICE=设备ID\n"
    "  OVALINK_PASSWORD=访问码\n"
    "  OVALINK_ADDR=对方IP        （可选）\n"
    "  OVALINK_GATEWAY=网关       （中继时）\n"
    "  OVALINK_PATH=direct|gateway|auto\n"
    "  OVALINK_NAME=窗口标题      （可选）\n"
    "\n"
    "进阶（一般不必）：\n"
    "  ovalink host install [--gateway ADDR]   由界面「开机自启」自动调用\n"
    "  ovalink host uninstall\n"
    "  ovalink gateway | controller ...\n"
    "  ovalink help | version\n";

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

/// A role's outcome as the exit code: 0, or 1 after printing the whole error chain.
int finish(const Result<void>& outcome) {
  if (outcome) return 0;
  write(stderr, "错误：" + outcome.error().chain(": ") + "\n");
  return 1;
}

/// Removes the role word, keeping the program path first.
std::vector<std::string> without_role_word(std::vector<std::string> args) {
  args.erase(args.begin() + 1);
  return args;
}

}  // namespace

std::string_view role_help_text() { return kHelpText; }

int dispatch_role(std::vector<std::string> args) {
  if (args.size() < 2) return run_desktop_module();
  const std::string role = to_utf8_lossy(args[1]);
  if (role == "gui") return run_desktop_module();

  prepare_console();
  if (role == "help" || role == "-h" || role == "--help") {
    write(stdout, kHelpText);
    return 0;
  }
  if (role == "version" || role == "-V" || role == "--version") {
    write(stdout, "Vantorra " + std::string(kVersion) + "\n");
    return 0;
  }
  if (role == "host") return finish(host::host_cli_run(without_role_word(std::move(args))));
  if (role == "controller") {
    if (args.size() == 2) args.emplace_back("--help");
    return finish(controller::controller_cli_run(without_role_word(std::move(args))));
  }
  // The service starter: the manager of the registered host service (run by systemd).
  if (role == "service") return host::service_starter_main(without_role_word(std::move(args)));
  if (role == "gateway")
    return finish(gateway::gateway_cli_run(without_role_word(std::move(args))));
  write(stderr, "错误：未知角色「" + role + "」\n\n");
  write(stderr, kHelpText);
  return 2;
}

}  // namespace ov::gui
