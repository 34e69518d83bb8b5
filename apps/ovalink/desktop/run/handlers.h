#pragma once
// What closing a window and choosing a tray item do. Both run on the event loop and never
// wait: ending a session or the application runs as a task of the runtime.

#include <asio/any_io_executor.hpp>

#include <string_view>

#include "desktop/shell/tray.h"

namespace ov::desktop {

class AppHandle;
struct AppState;

/// What the handlers act on; all outlive the event loop.
struct HandlerContext {
  AppHandle* app = nullptr;
  AppState* state = nullptr;
  asio::any_io_executor runtime;
};

/// The tray menu's item ids, in menu order.
inline constexpr std::string_view kTrayShow = "show";
inline constexpr std::string_view kTrayDisconnect = "disconnect";
inline constexpr std::string_view kTrayQuit = "quit";

/// A close request of the window `label` (the window itself is always kept): `main` goes
/// to the ball or quits by the close behaviour, `viewer` hides (or quits in a viewer-only
/// launch), `ball` brings the main window back.
void on_window_close(const HandlerContext& ctx, std::string_view label);

/// The tray item `id` chosen; unknown ids are ignored.
void on_tray_item(const HandlerContext& ctx, std::string_view id);

/// The tray icon "main-tray" with the product name as its tooltip and its menu: "打开主窗口",
/// "断开连接", "退出", each chosen through on_tray_item with `handlers`.
TrayConfig app_tray(const HandlerContext* handlers);

}  // namespace ov::desktop
