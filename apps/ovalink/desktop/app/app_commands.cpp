/*
 * Implements the application's own page commands and registers them in the command table. Status
 * and disconnect run as tasks: status reads the session under session_lock, and disconnect hands
 * off to the session control. The close-behaviour commands read and write the close_to_tray atomic
 * directly on the event loop, and parse_target_id only checks a typed device identity.
 * register_app_commands must run once at start-up, because the table throws on a second
 * registration of any name.
 */
#include "desktop/app/app_commands.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command_args.h"
#include "desktop/app/dispatcher.h"
#include "desktop/app/session_control.h"
#include "identity/device_id.h"

namespace ov::desktop {

std::expected<std::string_view, std::string> parse_close_behavior(AppState& state,
                                                                  std::string_view text) {
  // The text is trimmed first, so " tray " is accepted; otherwise the comparison is exact, so
  // "Tray" is refused.
  const auto behavior = trim_unicode_space(text);
  if (behavior == "quit") {
    state.close_to_tray.store(false);
    return "quit";
  }
  // "ball" is the same choice: closing the main window leaves the floating ball.
  if (behavior == "tray" || behavior == "ball") {
    state.close_to_tray.store(true);
    // The answer is the stored value, so "ball" comes back as "tray".
    return "tray";
  }
  return std::unexpected(fmt::format("未知关闭行为：{}（tray|quit）", behavior));
}

asio::awaitable<CommandResult> status_command(CommandContext ctx, Json /*args*/) {
  // The lock is held while session_status reads, so the session cannot be replaced or cleared
  // halfway through.
  auto guard = co_await ctx.state->session_lock.lock();
  co_return session_status(ctx.state->session);
}

asio::awaitable<CommandResult> disconnect_command(CommandContext ctx, Json /*args*/) {
  co_await disconnect_viewer_session(ctx.app, ctx.state);
  co_return nullptr;
}

CommandResult get_close_behavior_command(const CommandContext& ctx, const Json& /*args*/) {
  return ctx.state->close_to_tray.load() ? "tray" : "quit";
}

CommandResult set_close_behavior_command(const CommandContext& ctx, const Json& args) {
  auto behavior = required_arg<std::string>(args, "set_close_behavior", "behavior");
  if (!behavior) return std::unexpected(std::move(behavior.error()));
  auto stored = parse_close_behavior(*ctx.state, *behavior);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return Json(*stored);
}

CommandResult parse_target_id_command(const CommandContext& /*ctx*/, const Json& args) {
  auto raw = required_arg<std::string>(args, "parse_target_id", "raw");
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto device = identity::parse_device_id(*raw);
  // The page sees the parse error's display text unchanged as the rejection.
  if (!device) return std::unexpected(device.error().display());
  return Json(*device);
}

void register_app_commands(CommandTable& table) {
  table.add_async("status", status_command);
  table.add_async("disconnect", disconnect_command);
  table.add_sync("get_close_behavior", get_close_behavior_command);
  table.add_sync("set_close_behavior", set_close_behavior_command);
  table.add_sync("parse_target_id", parse_target_id_command);
}

}  // namespace ov::desktop
