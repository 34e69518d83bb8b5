#pragma once
// Console set-up for the command-line roles. A console program on Linux already has the
// terminal it was started from, so there is nothing to attach to or open; the host that
// the service starts in a user session (OV_HOST_IN_SESSION present) must never get one.

namespace ov::gui {

/// Prepares the console before a command-line role prints: a no-op on Linux.
void prepare_console();

}  // namespace ov::gui
