#pragma once
// The graphical session that owns the console: the one the host service keeps its host in.
// A provider reports it (its id, its X display and the cookie file to reach it); tests give
// their own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ov::platform {

/// One graphical session.
struct ConsoleSession {
  std::uint32_t id = 0;
  /// The X display, ":N".
  std::string display;
  /// The X authority file for that display, when one is needed.
  std::optional<std::string> xauthority;

  friend bool operator==(const ConsoleSession&, const ConsoleSession&) = default;
};

class ConsoleSessionProvider {
 public:
  virtual ~ConsoleSessionProvider() = default;
  /// The session that owns the console now; nullopt when none does.
  virtual std::optional<ConsoleSession> active() = 0;
};

/// Reads `path` at every call: lines "id=N", "display=:N" and optionally "xauthority=PATH".
/// A missing or malformed file (no display, a display not of the form ":N[.S]", an id that
/// is not a decimal u32 below 0xFFFFFFFF) means no session.
std::unique_ptr<ConsoleSessionProvider> file_session_provider(std::filesystem::path path);

/// The provider of this machine: the file named by OV_CONSOLE_SESSION_FILE when set, else
/// /run/ovalink/console-session when it exists (written by the display manager's session
/// hook), else the lowest X display with a socket in /tmp/.X11-unix (session id = display
/// number, no cookie file).
std::unique_ptr<ConsoleSessionProvider> default_session_provider();

}  // namespace ov::platform
