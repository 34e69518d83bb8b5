#pragma once
// The GUI role's start: the desktop application lives in a module beside the executable
// (OV_DESKTOP_MODULE, set by the build), which only this role loads, so the console roles
// never map the desktop libraries.

namespace ov::gui {

/// Ignores SIGPIPE for the process (platform/process/broken_pipes.h), loads the desktop
/// module from the folder of the running executable (/proc/self/exe, so a link to the
/// program finds it too) and runs the desktop application; returns its exit code. When the
/// module is missing or cannot be loaded (a library it needs is absent, or it does not match
/// this executable), prints "ovalink GUI 运行失败：" and the reason to standard error and
/// returns 101, as the desktop application's own start failures do.
int run_desktop_module();

}  // namespace ov::gui
