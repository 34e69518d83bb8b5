/*
 * Binds each host autostart coroutine to the command name the pages send, so the command table can
 * dispatch it.
 */
#include "desktop/app/dispatcher.h"
#include "desktop/autostart/host_autostart.h"

namespace ov::desktop {

void register_autostart_commands(CommandTable& table) {
  table.add_async("install_host_autostart", install_host_autostart);
  table.add_async("uninstall_host_autostart", uninstall_host_autostart);
}

}  // namespace ov::desktop
