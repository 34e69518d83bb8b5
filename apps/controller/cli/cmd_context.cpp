/*
 * Combines the context's timings into the bundles that the connection code takes, and converts
 * --secs into a clock duration safely.
 */
#include "controller/cli/cmd_context.h"

#include <algorithm>

namespace ov::controller {

BridgeTiming CommandContext::bridge_timing() const {
  BridgeTiming timing = bridge;
  timing.handshake = handshake;
  return timing;
}

ConnectTools CommandContext::connect_tools() const {
  return ConnectTools{discover, handshake, bridge_timing()};
}

std::chrono::steady_clock::duration run_duration(std::uint64_t secs) {
  // A century is about 3.15e9 s. As a 64-bit nanosecond count this fits, since such a count holds
  // about 292 years, so a huge --secs no longer overflows.
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(std::min(secs, kCentury)));
}

}  // namespace ov::controller
