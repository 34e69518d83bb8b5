#pragma once
// What the desktop application's commands and tasks see of the webview shell: events to
// every window, fire-and-forget window requests, the frame channels pages registered, and
// the request to end the application. Commands never include GTK; the shell implements
// this on its event loop (every call is safe from any thread), tests with a recorder.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ov::desktop {

/// The three windows, by their labels.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kViewerWindow = "viewer";
inline constexpr std::string_view kBallWindow = "ball";

/// What a page's channel handler gave back for one message (the value it returned, or
/// what its promise settled with; null for none), on the shell's event loop.
using ChannelAnswer = std::function<void(const nlohmann::ordered_json& answer)>;

/// A page's byte channel (one message per call). Sending from any thread; false when the
/// page or its channel is gone. A message the page is too far behind to take waits until it
/// can, as the channel's one waiting message: a newer one replaces it (the replaced one's
/// `on_answer` then hears null). `on_answer`, when given, hears the page's answer once.
class FrameChannel {
 public:
  virtual ~FrameChannel() = default;
  virtual bool send(std::span<const std::uint8_t> message, ChannelAnswer on_answer) = 0;
  bool send(std::span<const std::uint8_t> message) { return send(message, {}); }
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  /// Sends `event` with `payload` to every window. Never fails the caller.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Window requests: posted to the event loop, fire and forget. `window` is a label above.
  virtual void show_window(std::string_view window) = 0;
  virtual void hide_window(std::string_view window) = 0;
  /// Restores from minimized and gives the window the focus.
  virtual void focus_window(std::string_view window) = 0;
  virtual void set_window_title(std::string_view window, std::string title) = 0;
  virtual void set_fullscreen(std::string_view window, bool on) = 0;
  /// Waits for the event loop; the shell's error text when the window cannot be resized.
  [[nodiscard]] virtual std::expected<void, std::string> resize_window(std::string_view window,
                                                                       int width, int height) = 0;
  /// Whether the window is shown (waits for the event loop; false when that fails).
  virtual bool window_visible(std::string_view window) = 0;

  /// The channel object a page passed as a command argument (`{"__ovChannel": id}`), or
  /// null when the value names no live channel.
  virtual std::shared_ptr<FrameChannel> frame_channel(const nlohmann::ordered_json& argument) = 0;

  /// Shows the native file chooser for a file to open and waits for the user's choice
  /// (none: cancelled). Call it from the blocking pool, never from the event loop.
  virtual std::optional<std::filesystem::path> choose_file(std::string title) = 0;

  /// Ends the event loop; the process then exits with `code`. Returns at once.
  virtual void exit(int code) = 0;
};

}  // namespace ov::desktop
