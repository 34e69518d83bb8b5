#pragma once
// The desktop application's webview shell: GTK windows holding one web view each, the pages
// served from the executable on the `app://ovalink/` scheme, and the `window.ovShell` bridge
// through which the pages invoke commands, listen to events and receive byte channels.
// Only this library includes GTK and WebKit; the application sees it as an AppHandle.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/app/app_handle.h"
#include "desktop/app/command.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/web_assets.h"
#include "desktop/shell/window_config.h"

namespace ov::desktop {

class Shell;

struct ShellConfig {
  /// Every window's initial title.
  std::string title;
  std::span<const WindowConfig> windows;
  std::span<const WebAsset> assets;
  /// Where the web views keep their storage (localStorage persists here); made 0700. When
  /// it cannot be made the pages' storage lasts until exit.
  std::filesystem::path data_dir;
  /// PNG bytes of the default window icon (also the tray icon); empty: none.
  std::string icon_png;
  /// The folder of the pages' extension (page_extension.h); empty, or without the
  /// extension: channel messages reach the pages as Base64 text.
  std::filesystem::path page_extension_dir;
  /// Gets every invoke of a page of ours, on the event loop.
  InvokeHandler on_invoke;
  /// A window's close request (the window is always kept), on the event loop.
  std::function<void(std::string_view label)> on_close_request;
  /// Runs once on the event loop right after the windows were made.
  std::function<void(Shell&)> on_ready;
};

class Shell final : public AppHandle {
 public:
  /// Opens the display and makes the windows. Call on the thread that will run the loop.
  /// Error: no display can be opened, or a window's page is not among the assets.
  [[nodiscard]] static Result<std::unique_ptr<Shell>> create(ShellConfig config);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  /// Runs the event loop until exit(); returns the code given there.
  int run();

  /// Runs `job` on the event loop (from any thread; after the loop ended it is dropped).
  void post(std::move_only_function<void()> job);

  /// Makes the tray icon with its menu (on the event loop). Error: the indicator cannot be
  /// made.
  [[nodiscard]] Result<void> create_tray(TrayConfig tray);

  // AppHandle: every method may be called from any thread.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void show_window(std::string_view window) override;
  void hide_window(std::string_view window) override;
  void focus_window(std::string_view window) override;
  void set_window_title(std::string_view window, std::string title) override;
  void set_fullscreen(std::string_view window, bool on) override;
  [[nodiscard]] std::expected<void, std::string> resize_window(std::string_view window, int width,
                                                               int height) override;
  bool window_visible(std::string_view window) override;
  std::shared_ptr<FrameChannel> frame_channel(const nlohmann::ordered_json& argument) override;
  std::optional<std::filesystem::path> choose_file(std::string title) override;
  void exit(int code) override;

  struct Impl;

 private:
  explicit Shell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ov::desktop
