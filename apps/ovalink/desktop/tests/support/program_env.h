#pragma once
// The environment the real `ovalink` desktop program runs in under tests and benchmarks: its
// own X screen, every file it keeps in the caller's folder, and no session bus.

#include <filesystem>
#include <string>

#include "tests/support/child_process.h"

namespace ov::desktop::testing {

/// `display` is the program's X screen; its local data goes under `local`, everything else
/// it or GTK and WebKit keep under `folder`.
inline testsupport::Env program_environment(const std::string& display,
                                            const std::filesystem::path& folder,
                                            const std::filesystem::path& local) {
  return testsupport::Env{
      {"DISPLAY", display},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"LOCALAPPDATA", local.string()},
      // The main page asks for the local identity: its files stay in the caller's folder.
      {"ProgramData", (folder / "programdata").string()},
      {"APPDATA", (folder / "appdata").string()},
      // GTK and WebKit keep recent files, settings and caches under these.
      {"XDG_DATA_HOME", (folder / "xdg-data").string()},
      {"XDG_CONFIG_HOME", (folder / "xdg-config").string()},
      {"XDG_CACHE_HOME", (folder / "xdg-cache").string()},
      // No session or accessibility bus: nothing may start one for the caller.
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
      {"NO_AT_BRIDGE", "1"},
      {"OV_LOG", std::nullopt},
      {"OVALINK_VIEWER_ONLY", std::nullopt},
      {"OVALINK_AUTO_CONNECT", std::nullopt},
      {"OVALINK_GUI_SMOKE", std::nullopt}};
}

}  // namespace ov::desktop::testing
