#pragma once
// The update page's commands: `distribution_info`, `check_update`, `apply_update`.

namespace ov::platform {
class ProcessLauncher;
}

namespace ov::desktop {

class CommandTable;

/// Registers the three commands; installers are started through `launcher`, which
/// outlives the table.
void register_update_commands(CommandTable& table, platform::ProcessLauncher& launcher);

}  // namespace ov::desktop
