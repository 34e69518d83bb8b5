#pragma once
// The desktop application's entry.

namespace ov::desktop {

/// Starts logging, the shared state, the runtime, the commands and the shell with its three
/// windows and tray, then runs the event loop on the calling (main) thread. Returns the
/// process exit code: the code the application ended with, or 101 when the shell cannot
/// be built (no display, for one).
int run();

class CommandTable;
/// Registers every command of the application with `table`.
void register_all_commands(CommandTable& table);

}  // namespace ov::desktop
