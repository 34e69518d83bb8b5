#pragma once
// The gateway's timers and bounds. Production values are the defaults; tests shorten the
// timers and shrink the bounds.

#include <chrono>
#include <cstddef>

namespace ov::gateway {

struct GatewayTiming {
  using Duration = std::chrono::steady_clock::duration;
  /// Between the end of one reaper pass and the start of the next (the first after one period).
  Duration reaper_period = std::chrono::seconds(30);
  /// A device is silent once more than this has passed since its last heartbeat.
  Duration silence_limit = std::chrono::seconds(90);
  /// How long the first bridge connection of a session waits for its partner.
  Duration attach_wait = std::chrono::seconds(10);
  /// How long a new connection may take to deliver its first frame before it is closed.
  Duration first_frame_wait = std::chrono::seconds(30);
  /// The pause after a failed accept.
  Duration accept_retry = std::chrono::milliseconds(100);
};

struct GatewayLimits {
  /// Frames a control connection may have queued for its peer; one more closes it.
  std::size_t outbound_frames = 256;
  /// Connections that may wait for their first frame at once; beyond it new ones are closed.
  std::size_t awaiting_first_frame = 1024;
  /// Password checks (Argon2id, about 19 MiB each) that may run at once on the blocking pool;
  /// 0 means half the logical processors, at least one.
  std::size_t password_checks = 0;
};

}  // namespace ov::gateway
