/*
 * Finds the graphical session that owns the console, either from a key=value file read again at
 * every call or from the X sockets in /tmp/.X11-unix. default_session_provider picks the source in
 * a fixed order: the environment variable, then the hook file, then the sockets. Both providers
 * check their numbers with parse_id and return nullopt rather than a partial session.
 */
#include "platform/service/console_session.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace ov::platform {
namespace {

// Empty text is not all digits, so empty ids and empty display parts are refused.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

/// ":N" or ":N.S".
bool valid_display(std::string_view display) {
  // ":0" and ":1.2" pass; ":", ":0.", ":a" and "0" fail because a part is missing, empty or not
  // digits.
  if (display.size() < 2 || display[0] != ':') return false;
  const std::string_view rest = display.substr(1);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return all_digits(rest);
  return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

std::optional<std::uint32_t> parse_id(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text must be digits only and must be consumed whole: "42" gives 42, while "4294967296" is
  // out of range and " 42" or "42x" fail.
  if (!all_digits(text) || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (value == 0xFFFFFFFFu) return std::nullopt;  // "no session" on the console
  return value;
}

class FileSessionProvider final : public ConsoleSessionProvider {
 public:
  explicit FileSessionProvider(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<ConsoleSession> active() override {
    std::ifstream in(path_);
    if (!in) return std::nullopt;
    std::optional<std::uint32_t> id;
    ConsoleSession session;
    std::string line;
    while (std::getline(in, line)) {
      // Drops a trailing carriage return, so a file with CRLF line endings parses the same.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string_view key(line.data(), eq);
      const std::string value = line.substr(eq + 1);
      // A later line overrides an earlier one. An invalid id line resets id to nullopt even after
      // a valid one, and an empty xauthority value keeps the earlier value.
      if (key == "id") id = parse_id(value);
      if (key == "display") session.display = value;
      if (key == "xauthority" && !value.empty()) session.xauthority = value;
    }
    // Both a valid id and a valid display are needed, and xauthority stays optional.
    if (!id || !valid_display(session.display)) return std::nullopt;
    session.id = *id;
    return session;
  }

 private:
  std::filesystem::path path_;
};

/// The lowest X display whose socket exists: on a machine with one graphical session it is
/// the console's.
class SocketSessionProvider final : public ConsoleSessionProvider {
 public:
  std::optional<ConsoleSession> active() override {
    std::error_code ec;
    std::optional<std::uint32_t> lowest;
    // With the error_code overload, a missing or unreadable folder gives an empty loop and
    // therefore nullopt.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp/.X11-unix", ec)) {
      const std::string name = entry.path().filename().string();
      // Socket names look like "X0" or "X1". With both present the result is id 0 and display
      // ":0".
      if (name.size() < 2 || name[0] != 'X') continue;
      if (auto number = parse_id(std::string_view(name).substr(1))) {
        if (!lowest || *number < *lowest) lowest = number;
      }
    }
    if (!lowest) return std::nullopt;
    return ConsoleSession{*lowest, fmt::format(":{}", *lowest), std::nullopt};
  }
};

}  // namespace

std::unique_ptr<ConsoleSessionProvider> file_session_provider(std::filesystem::path path) {
  return std::make_unique<FileSessionProvider>(std::move(path));
}

std::unique_ptr<ConsoleSessionProvider> default_session_provider() {
  const char* named = std::getenv("OV_CONSOLE_SESSION_FILE");
  // An empty variable counts as unset.
  if (named != nullptr && *named != '\0') return file_session_provider(named);
  const std::filesystem::path hook = "/run/ovalink/console-session";
  std::error_code ec;
  // An error from exists counts as absent and falls through to the socket scan.
  if (std::filesystem::exists(hook, ec)) return file_session_provider(hook);
  return std::make_unique<SocketSessionProvider>();
}

}  // namespace ov::platform
