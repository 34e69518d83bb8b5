/*
 * Turns a KeepAlive setting into socket options on a TCP socket. whole_seconds gives each duration
 * in seconds, clamped to 1..32767. give_up_after adds one interval per probe to the idle time.
 * apply_keep_alive then sets keep-alive on, its idle, interval and count, and the user timeout in
 * milliseconds, stopping at the first setsockopt that fails.
 */
#include "transport/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace ov::transport {

namespace {

/// Whole seconds, at least one: the unit the keep-alive options take.
int whole_seconds(KeepAlive::Duration duration) {
  // duration_cast truncates: 1500 ms becomes 1 s, and 500 ms becomes 0 s, which the clamp raises
  // to 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  return static_cast<int>(std::clamp<std::int64_t>(seconds, 1, 32767));
}

/// One socket option of an int value.
struct IntOption {
  int level;
  int name;
  int value;
};

}  // namespace

std::chrono::seconds KeepAlive::give_up_after() const {
  // With the defaults (45 s idle, 10 s interval, 4 probes) this is 45 + 4 × 10 = 85 s. A probe
  // count below 1 counts as 1.
  return std::chrono::seconds(whole_seconds(idle) + std::max(1, probes) * whole_seconds(interval));
}

std::error_code apply_keep_alive(int fd, const KeepAlive& keep_alive) {
  // 85 s becomes 85000 for TCP_USER_TIMEOUT, which takes milliseconds where the other options take
  // seconds.
  const auto give_up_ms = std::chrono::milliseconds(keep_alive.give_up_after()).count();
  const std::array<IntOption, 5> options{{
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(keep_alive.idle)},
      {IPPROTO_TCP, TCP_KEEPINTVL, whole_seconds(keep_alive.interval)},
      {IPPROTO_TCP, TCP_KEEPCNT, std::max(1, keep_alive.probes)},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(give_up_ms)},
  }};
  for (const IntOption& option : options) {
    if (::setsockopt(fd, option.level, option.name, &option.value, sizeof option.value) != 0) {
      return {errno, std::system_category()};
    }
  }
  return {};
}

}  // namespace ov::transport
