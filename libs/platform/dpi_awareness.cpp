/*
 * Per-monitor DPI needs no setup under X11, so this is empty.
 */
#include "platform/dpi_awareness.h"

namespace ov::platform {

void enable_per_monitor_dpi() {}

}  // namespace ov::platform
