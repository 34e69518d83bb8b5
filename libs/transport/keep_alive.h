#pragma once
// How a long-lived TCP connection notices a peer that has gone without closing (a machine
// switched off, a cable or a Wi-Fi link gone, a NAT entry dropped): keep-alive probes while
// nothing moves, and a bound on how long sent bytes may stay unacknowledged. A quiet live
// peer answers the probes and is never ended by them. Used by every session and bridge
// socket of the host, the controller and the gateway.

#include <chrono>
#include <system_error>

namespace ov::transport {

struct KeepAlive {
  using Duration = std::chrono::steady_clock::duration;
  /// Silence before the first probe.
  Duration idle = std::chrono::seconds(45);
  /// Between two probes.
  Duration interval = std::chrono::seconds(10);
  /// Unanswered probes that end the connection.
  int probes = 4;

  /// When a vanished peer is given up: `idle` plus every probe, whole seconds, at least one
  /// each. Unacknowledged sent bytes are given up after as long (the system's retransmission
  /// would otherwise go on for a quarter of an hour).
  std::chrono::seconds give_up_after() const;
};

/// Sets SO_KEEPALIVE with `keep_alive`'s idle, interval and probes, and TCP_USER_TIMEOUT to
/// its give_up_after(), on the TCP socket `fd`. The first failing option's error (the
/// socket stays usable, without the check from there on).
std::error_code apply_keep_alive(int fd, const KeepAlive& keep_alive);

}  // namespace ov::transport
