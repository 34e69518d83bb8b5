#include "desktop/run/run.h"

#include <pthread.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "desktop/app/app_commands.h"
#include "desktop/app/app_state.h"
#include "desktop/app/dispatcher.h"
#include "desktop/app/env_flag.h"
#include "desktop/autostart/host_autostart.h"
#include "desktop/documents/doc_commands.h"
#include "desktop/identity/local_identity.h"
#include "desktop/peers/peer_lists.h"
#include "desktop/run/app_windows.h"
#include "desktop/run/gui_log_file.h"
#include "desktop/run/handlers.h"
#include "desktop/run/window_commands.h"
#include "desktop/session/launch.h"
#include "desktop/session/session_commands.h"
#include "desktop/sharing/host_sharing.h"
#include "desktop/shell/icon.h"
#include "desktop/shell/page_extension.h"
#include "desktop/shell/shell.h"
#include "desktop/update/update_commands.h"
#include "log/log.h"
#include "platform/firewall.h"
#include "platform/process/process_launcher.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace ov::desktop {
namespace {

constexpr int kFatalExit = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// What is made once before the windows: the icon artwork and the page table.
struct GeneratedContext {
  std::string icon_png;
  std::span<const WebAsset> assets;
};

// Builds the context on a thread of its own with an 8 MiB stack. False when no such
// thread can be made.
bool build_context(GeneratedContext& out) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, kContextStack) == 0;
  pthread_t thread{};
  const bool started = sized && pthread_create(
                                    &thread, &attr,
                                    [](void* data) -> void* {
                                      auto& context = *static_cast<GeneratedContext*>(data);
                                      context.icon_png = render_app_icon();
                                      context.assets = app_web_assets();
                                      return nullptr;
                                    },
                                    &out) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

// The window table of this launch: a viewer-only launch opens on the viewer instead.
std::vector<WindowConfig> launch_windows(bool portal) {
  std::vector<WindowConfig> windows(kAppWindows.begin(), kAppWindows.end());
  if (portal) {
    for (auto& window : windows) {
      if (window.label == kMainWindow) window.visible = false;
      if (window.label == kViewerWindow) window.visible = true;
    }
  }
  return windows;
}

// The set-up hook: runs once on the event loop after the windows were made.
void set_up(Shell& shell, const HandlerContext* handlers, bool portal) {
  if (auto tray = shell.create_tray(app_tray(handlers)); !tray) {
    write_stderr(fmt::format("ovalink GUI 设置失败：{}\n", tray.error().chain(": ")));
    shell.exit(kFatalExit);
    return;
  }
  if (portal) {
    if (const char* name = std::getenv("OVALINK_NAME"); name != nullptr && is_valid_utf8(name)) {
      if (const auto title = trim_unicode_space(name); !title.empty()) {
        shell.set_window_title(kViewerWindow, std::string(title));
      }
    }
  }
}

}  // namespace

int run() {
  start_gui_logging();
  log::get("ovalink_gui")->info("ovalink GUI 启动");

  AppState state;
  GeneratedContext context;
  if (!build_context(context)) {
    write_stderr("ovalink GUI 无法创建栈大小为 8 MiB 的线程\n");
    return kFatalExit;
  }
  auto runtime = rt::build_runtime();
  if (!runtime) {
    write_stderr(fmt::format("ovalink GUI 运行失败：{}\n", runtime.error().chain(": ")));
    return kFatalExit;
  }

  const bool portal = portal_mode();
  const auto windows = launch_windows(portal);
  // Never a folder relative to where the program was started from.
  const auto executable = platform::current_executable_path();
  std::unique_ptr<CommandTable> commands;
  HandlerContext handlers;
  auto shell = Shell::create(ShellConfig{
      .title = std::string(kProductName),
      .windows = windows,
      .assets = context.assets,
      .data_dir = app_local_folder(),
      .icon_png = std::move(context.icon_png),
      .page_extension_dir = executable ? page_extension_dir(*executable) : std::filesystem::path(),
      .on_invoke =
          [&commands](CommandCall& call) {
            return commands != nullptr && commands->invoke_dispatch(call);
          },
      .on_close_request = [&handlers](std::string_view label) { on_window_close(handlers, label); },
      .on_ready = [&handlers, portal](Shell& shell) { set_up(shell, &handlers, portal); },
  });
  if (!shell) {
    write_stderr(fmt::format("ovalink GUI 运行失败：{}\n", shell.error().chain(": ")));
    return kFatalExit;
  }
  handlers = HandlerContext{shell->get(), &state, (*runtime)->executor()};
  commands = std::make_unique<CommandTable>(**shell, state, **runtime);
  register_all_commands(*commands);
  // The launch connection asked for by the environment (and the self-test) runs on its own;
  // it shows the viewer when it connects.
  if (auto target = auto_connect_from_env()) {
    rt::spawn((*runtime)->executor(), auto_connect_task(shell->get(), &state, std::move(*target)));
  }

  const int code = (*shell)->run();
  // Tasks still running hold the shell and the table: the runtime goes first.
  runtime->reset();
  commands.reset();
  return code;
}

void register_all_commands(CommandTable& table) {
  register_app_commands(table);
  register_identity_commands(table);
  register_peers_commands(table);
  register_update_commands(table, platform::default_process_launcher());
  register_documents_commands(table);
  register_sharing_commands(table);
  register_autostart_commands(table);
  register_window_commands(table);
  register_session_commands(table);
}

}  // namespace ov::desktop
