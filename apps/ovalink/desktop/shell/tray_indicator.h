#pragma once
// Internal to the shell: the tray icon as an ayatana indicator with its menu, and loading
// the icon for GTK.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "desktop/shell/gobject_ptr.h"
#include "desktop/shell/tray.h"

namespace ov::desktop {

/// `png` decoded; null when it is no picture.
GObjectPtr<GdkPixbuf> pixbuf_from_png(std::string_view png);

class TrayIndicator {
 public:
  /// Makes the indicator (on the event loop). The icon is written to `icon_dir` (0700, the
  /// file 0600), where the indicator's host reads it; when it cannot be stored the theme's
  /// program icon stands in. Error: the indicator cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<TrayIndicator>> create(
      TrayConfig config, std::string_view icon_png, const std::filesystem::path& icon_dir);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  struct Impl;

 private:
  explicit TrayIndicator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::desktop
