#pragma once
// The desktop module's one export: the desktop application's entry, which the GUI role
// looks up by name once it has loaded the module (desktop_module.h).

namespace ov::gui {

/// The entry's symbol name in the module.
inline constexpr const char* kDesktopEntrySymbol = "ovalink_desktop_run";

}  // namespace ov::gui

/// Runs the desktop application on the calling (main) thread; returns the process exit code
/// as ov::desktop::run does.
extern "C" __attribute__((visibility("default"))) int ovalink_desktop_run();
