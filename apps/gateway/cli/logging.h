#pragma once
// The gateway server's console log.

namespace ov::gateway {

/// Installs the process-wide log output for the server: every line on standard output
/// (beside the server's console lines), filtered by OV_LOG (unset, invalid or unparseable:
/// "info"), coloured only on a terminal and unless NO_COLOR is set non-empty.
/// Administrative subcommands never call it.
void init_gateway_logging();

}  // namespace ov::gateway
