/*
 * Defines enable_per_monitor_dpi with an empty body; calling it does nothing.
 */
#include "host/dpi_awareness.h"

namespace ov::host {

void enable_per_monitor_dpi() {}

}  // namespace ov::host
