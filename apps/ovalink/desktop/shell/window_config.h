#pragma once
// How one labelled window of the shell is made: its page, its sizes in logical pixels and
// its flags. The application passes a table of these; the shell creates every window at
// start and never destroys one.

#include <optional>
#include <string_view>

namespace ov::desktop {

struct WindowSize {
  int width = 0;
  int height = 0;
};

struct WindowConfig {
  std::string_view label;
  /// The page's path under the shell's scheme, e.g. "index.html".
  std::string_view page;
  WindowSize size;
  std::optional<WindowSize> min_size;
  bool visible = true;
  bool centred = false;
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool in_taskbar = true;
};

}  // namespace ov::desktop
