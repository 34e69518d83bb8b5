#pragma once
// The host's timers in one place, so that tests can shorten them; the defaults are the
// production values.

#include <chrono>

#include "transport/keep_alive.h"

namespace ov::host {

struct HostTiming {
  /// Period of the gateway heartbeat.
  std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(30);
  /// Wait before reconnecting to the gateway after a lost link or the first refusals.
  std::chrono::steady_clock::duration reconnect = std::chrono::seconds(3);
  /// Wait before reconnecting once three attempts in a row were refused.
  std::chrono::steady_clock::duration reconnect_refused = std::chrono::seconds(15);
  /// Limit for the gateway's RegisterAck.
  std::chrono::steady_clock::duration register_ack = std::chrono::seconds(5);
  /// Limit for each handshake read (first frame, AuthProof, bridge attach and first frame).
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
  /// Period of the identity file watcher's check.
  std::chrono::steady_clock::duration watcher = std::chrono::seconds(1);
  /// How long an ending session lets its writer send what is already queued.
  std::chrono::steady_clock::duration writer_drain = std::chrono::seconds(1);
  /// How a session's socket, direct or bridged, notices a controller or gateway that has
  /// gone without closing: the session then ends as on a closed link.
  transport::KeepAlive keep_alive;
};

}  // namespace ov::host
