/*
 * Performs each window move as a short sequence of shell requests on AppHandle, ordered so that
 * one window is shown as another is hidden.
 */
#include "desktop/run/window_ops.h"

#include <nlohmann/json.hpp>

#include <string>

#include "base/utf8.h"
#include "desktop/app/app_handle.h"
#include "desktop/app/command.h"

namespace ov::desktop {

void show_main_window(AppHandle& app) {
  app.show_window(kMainWindow);
  app.focus_window(kMainWindow);
  app.hide_window(kBallWindow);
}

void switch_to_ball(AppHandle& app) {
  app.hide_window(kMainWindow);
  (void)app.resize_window(kBallWindow, kBallSize, kBallSize);
  app.show_window(kBallWindow);
  app.focus_window(kBallWindow);
}

void hide_viewer_window(AppHandle& app) {
  app.emit("gui://viewer-hidden", Json::object());
  app.set_fullscreen(kViewerWindow, false);
  app.hide_window(kViewerWindow);
}

void show_viewer_window(AppHandle& app, std::string_view name) {
  if (const auto title = trim_unicode_space(name); !title.empty()) {
    app.set_window_title(kViewerWindow, std::string(title));
  }
  // An already visible viewer is neither shown nor focused again here; callers that want it raised
  // do that themselves.
  if (app.window_visible(kViewerWindow)) return;
  app.show_window(kViewerWindow);
  app.focus_window(kViewerWindow);
}

}  // namespace ov::desktop
