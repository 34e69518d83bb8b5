/*
 * Implements the window commands the pages invoke and the fire-and-forget tasks that the window
 * and tray handlers start. Each command takes a CommandContext carrying the app handle and the
 * shared state, hands the window moves to the window_ops helpers, and answers null or an error
 * text. Session data is read only under the state's session lock, and show_viewer lets go of that
 * lock before it touches any window. The start_* functions spawn coroutines on the runtime
 * executor and discard the task handle.
 */
#include "desktop/run/window_commands.h"

#include <nlohmann/json.hpp>

#include <string>

#include "desktop/app/app_handle.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command_args.h"
#include "desktop/app/session_control.h"
#include "desktop/run/window_ops.h"
#include "runtime/task.h"

namespace ov::desktop {

asio::awaitable<CommandResult> quit_app(CommandContext ctx, Json) {
  co_await shutdown_all(ctx.app, ctx.state);
  co_return nullptr;
}

asio::awaitable<CommandResult> show_viewer(CommandContext ctx, Json) {
  std::string name;
  {
    // The name is copied out inside this scope so the guard is released before any window request
    // is made.
    auto guard = co_await ctx.state->session_lock.lock();
    if (!ctx.state->session) co_return std::unexpected(std::string("未连接"));
    name = ctx.state->session->name;
  }
  show_viewer_window(*ctx.app, name);
  // A viewer that was visible already is raised here, behind other windows or not.
  ctx.app->show_window(kViewerWindow);
  ctx.app->focus_window(kViewerWindow);
  co_return nullptr;
}

CommandResult hide_viewer(const CommandContext& ctx, const Json&) {
  hide_viewer_window(*ctx.app);
  return nullptr;
}

asio::awaitable<CommandResult> set_ball_panel(CommandContext ctx, Json args) {
  auto open = required_arg<bool>(args, "set_ball_panel", "open");
  if (!open) co_return std::unexpected(open.error());
  // True opens the ball at 196×300 and false collapses it to 88×88; the error text of a failed
  // resize becomes the command's answer.
  auto resized = *open ? ctx.app->resize_window(kBallWindow, kBallPanelWidth, kBallPanelHeight)
                       : ctx.app->resize_window(kBallWindow, kBallSize, kBallSize);
  if (!resized) co_return std::unexpected(resized.error());
  co_return nullptr;
}

asio::awaitable<CommandResult> minimize_to_ball(CommandContext ctx, Json) {
  switch_to_ball(*ctx.app);
  co_return nullptr;
}

asio::awaitable<CommandResult> show_main(CommandContext ctx, Json) {
  show_main_window(*ctx.app);
  co_return nullptr;
}

namespace {

asio::awaitable<void> tray_disconnect(AppHandle* app, AppState* state) {
  // Cancelling first means an attempt still waiting on the network ends without storing a session
  // after this stop.
  cancel_connect_attempts(*state);
  co_await stop_viewer_session(state);
  app->emit("gui://status", not_connected_status());
  app->emit("gui://closed", Json{{"kind", "bye"}, {"reason", "用户从托盘断开"}});
}

}  // namespace

void start_tray_disconnect_task(const asio::any_io_executor& runtime, AppHandle* app,
                                AppState* state) {
  (void)rt::spawn(runtime, tray_disconnect(app, state));
}

void start_quit_task(const asio::any_io_executor& runtime, AppHandle* app, AppState* state) {
  (void)rt::spawn(runtime, shutdown_all(app, state));
}

void start_viewer_close_disconnect_task(const asio::any_io_executor& runtime, AppHandle* app,
                                        AppState* state) {
  (void)rt::spawn(runtime, disconnect_viewer_session(app, state));
}

}  // namespace ov::desktop
