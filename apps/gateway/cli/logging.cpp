/*
 * Installs the server's console log, sending every line to standard output.
 */
#include "gateway/cli/logging.h"

#include "log/log.h"

namespace ov::gateway {

void init_gateway_logging() { log::init(log::Console::Stdout); }

}  // namespace ov::gateway
