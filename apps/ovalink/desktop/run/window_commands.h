#pragma once
// The window commands of the pages and the background tasks the window and tray handlers
// start.

#include <asio/any_io_executor.hpp>

#include "desktop/app/command.h"

namespace ov::desktop {

class CommandTable;

/// Ends the application: the session and the embedded host first. Answers null.
asio::awaitable<CommandResult> quit_app(CommandContext ctx, Json args);
/// Shows the viewer of the running session ("未连接" without one). Answers null.
asio::awaitable<CommandResult> show_viewer(CommandContext ctx, Json args);
/// Hides the viewer (also when it is hidden already). Answers null.
CommandResult hide_viewer(const CommandContext& ctx, const Json& args);
/// `open` (boolean): the ball's panel size, or collapsed. Answers null, or the shell's error
/// text when the resize fails.
asio::awaitable<CommandResult> set_ball_panel(CommandContext ctx, Json args);
/// Main window hidden, ball shown. Answers null.
asio::awaitable<CommandResult> minimize_to_ball(CommandContext ctx, Json args);
/// Main window shown, ball hidden. Answers null.
asio::awaitable<CommandResult> show_main(CommandContext ctx, Json args);

void register_window_commands(CommandTable& table);

// Started and forgotten by the handlers; `app` and `state` outlive the runtime.
/// Ends the session from the tray, then tells the pages it is closed.
void start_tray_disconnect_task(const asio::any_io_executor& runtime, AppHandle* app,
                                AppState* state);
/// Ends everything and exits with 0.
void start_quit_task(const asio::any_io_executor& runtime, AppHandle* app, AppState* state);
/// Ends the session after the viewer window was closed.
void start_viewer_close_disconnect_task(const asio::any_io_executor& runtime, AppHandle* app,
                                        AppState* state);

}  // namespace ov::desktop
