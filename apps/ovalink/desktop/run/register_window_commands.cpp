/*
 * Adds the six window commands to the command table under the names the pages invoke; only
 * hide_viewer is registered as synchronous, and the rest run as coroutines.
 */
#include <string_view>

#include "desktop/app/dispatcher.h"
#include "desktop/run/window_commands.h"

namespace ov::desktop {

void register_window_commands(CommandTable& table) {
  table.add_async("quit_app", quit_app);
  table.add_async("show_viewer", show_viewer);
  table.add_sync("hide_viewer", hide_viewer);
  table.add_async("set_ball_panel", set_ball_panel);
  table.add_async("minimize_to_ball", minimize_to_ball);
  table.add_async("show_main", show_main);
}

}  // namespace ov::desktop
