#pragma once
// Log lines of the commands and session tasks: written to the log under one target and
// sent to the pages as `gui://log`.

#include <string_view>

namespace ov::desktop {

class AppHandle;

/// The log target of the commands and the tasks they start.
inline constexpr std::string_view kGuiLogTarget = "ovalink_gui::commands";

/// Logs `msg` (at error, warn or debug when `level` is exactly that word, else at info) and
/// sends `gui://log` {level, msg, ts} with `level` unchanged and `ts` the Unix seconds as
/// decimal text ("0" before 1970). Peer text in `msg` must already be made printable.
void emit_gui_log(AppHandle& app, std::string_view level, std::string_view msg);

}  // namespace ov::desktop
