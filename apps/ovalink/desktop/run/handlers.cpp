/*
 * Maps window close requests and tray choices onto window operations and runtime tasks. Each
 * branch either shows or hides a window at once or starts a task on ctx.runtime, so the handlers
 * return without awaiting anything. Labels that match no window are ignored.
 */
#include "desktop/run/handlers.h"

#include <string>

#include "desktop/app/app_handle.h"
#include "desktop/app/app_state.h"
#include "desktop/app/env_flag.h"
#include "desktop/run/app_windows.h"
#include "desktop/run/window_commands.h"
#include "desktop/run/window_ops.h"

namespace ov::desktop {

void on_window_close(const HandlerContext& ctx, std::string_view label) {
  if (label == kMainWindow) {
    // close_to_tray is read atomically at each close, and its value at that moment decides between
    // the ball and quitting.
    if (ctx.state->close_to_tray.load()) {
      switch_to_ball(*ctx.app);
    } else {
      start_quit_task(ctx.runtime, ctx.app, ctx.state);
    }
  } else if (label == kViewerWindow) {
    // In portal mode, closing the viewer quits the whole application instead of hiding it.
    if (portal_mode()) {
      start_quit_task(ctx.runtime, ctx.app, ctx.state);
    } else {
      // The window is hidden at once; the session is then ended by a task.
      hide_viewer_window(*ctx.app);
      start_viewer_close_disconnect_task(ctx.runtime, ctx.app, ctx.state);
    }
  } else if (label == kBallWindow) {
    show_main_window(*ctx.app);
  }
}

void on_tray_item(const HandlerContext& ctx, std::string_view id) {
  if (id == kTrayDisconnect) {
    start_tray_disconnect_task(ctx.runtime, ctx.app, ctx.state);
  } else if (id == kTrayShow) {
    show_main_window(*ctx.app);
  } else if (id == kTrayQuit) {
    start_quit_task(ctx.runtime, ctx.app, ctx.state);
  }
}

TrayConfig app_tray(const HandlerContext* handlers) {
  return TrayConfig{
      .id = "main-tray",
      .tooltip = std::string(kProductName),
      .items = {{std::string(kTrayShow), "打开主窗口"},
                {std::string(kTrayDisconnect), "断开连接"},
                {std::string(kTrayQuit), "退出"}},
      .on_item = [handlers](std::string_view id) { on_tray_item(*handlers, id); },
  };
}

}  // namespace ov::desktop
