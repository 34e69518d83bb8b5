#pragma once
// The desktop application's log: every line to standard error and to `gui.log`.

#include <filesystem>
#include <string_view>

namespace ov::desktop {

/// The application's own folder: the LOCALAPPDATA known folder (platform::known_folder)
/// joined with "ovalink".
std::filesystem::path app_local_folder();

/// Writes `text` to standard error at once (lines of start-up, before and beside the log).
void write_stderr(std::string_view text);

/// `<app_local_folder>/logs/gui.log`.
std::filesystem::path gui_log_path();

/// Installs the process's logging: to standard error, and appended to gui.log (made 0600,
/// its folders 0700) when it can be opened. Says on standard error where the log goes.
void start_gui_logging();

}  // namespace ov::desktop
