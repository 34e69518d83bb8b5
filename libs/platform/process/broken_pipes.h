#pragma once
// A write to a pipe or socket whose reader has gone: an error for the writer to handle, not
// the end of the process.

namespace ov::platform {

/// Ignores SIGPIPE in this process unless a handler of its own is installed, so that such a
/// write fails with EPIPE. Called at the start of each long-running role; the programs it
/// starts get the default action back (spawn_process, default_process_launcher). Idempotent.
void ignore_broken_pipes();

}  // namespace ov::platform
