#pragma once
// The tray icon's menu as the application describes it. The indicator has no click signal
// of its own, so the first item doubles as the icon's primary action.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::desktop {

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  /// Called on the event loop with the id of the chosen item.
  std::function<void(std::string_view id)> on_item;
};

}  // namespace ov::desktop
