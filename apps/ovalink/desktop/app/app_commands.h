#pragma once
// The application's own commands: the session status, disconnect, the close behaviour and
// the parsing of a typed device identity.

#include <string>
#include <string_view>

#include "desktop/app/command.h"

namespace ov::desktop {

class CommandTable;

/// Sets the close-to-tray flag from a close behaviour text (trimmed): "quit" clears it,
/// "tray" or "ball" set it. Answers the stored value, "tray" or "quit". Error, flag kept:
/// "未知关闭行为：{}（tray|quit）" with the trimmed text.
[[nodiscard]] std::expected<std::string_view, std::string> parse_close_behavior(
    AppState& state, std::string_view text);

asio::awaitable<CommandResult> status_command(CommandContext ctx, Json args);
asio::awaitable<CommandResult> disconnect_command(CommandContext ctx, Json args);
CommandResult get_close_behavior_command(const CommandContext& ctx, const Json& args);
CommandResult set_close_behavior_command(const CommandContext& ctx, const Json& args);
CommandResult parse_target_id_command(const CommandContext& ctx, const Json& args);

/// Registers status, disconnect, get_close_behavior, set_close_behavior, parse_target_id.
void register_app_commands(CommandTable& table);

}  // namespace ov::desktop
