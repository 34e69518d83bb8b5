#pragma once
// Per-monitor DPI awareness. X11 has no per-process DPI virtualisation: capture and input
// already work in real pixels, so there is nothing to switch on.

namespace ov::platform {

/// Does nothing on this platform; kept so the run's start-up reads as it does elsewhere.
void enable_per_monitor_dpi();

}  // namespace ov::platform
