#pragma once
// The viewer session's commands as the dispatcher knows them.

namespace ov::desktop {

class CommandTable;

/// Registers `connect`, `send_input`, `set_stream_quality` (asynchronous) and
/// `register_frame_channel`, `launch_flags` (synchronous).
void register_session_commands(CommandTable& table);

}  // namespace ov::desktop
