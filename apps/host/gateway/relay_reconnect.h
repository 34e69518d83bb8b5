#pragma once
// When the host tries its gateway again after a signalling link ended: soon after an
// ordinary loss, and less often once the gateway keeps refusing connections (it is simply
// not running), with one INFO line per series of refusals instead of a warning each time.

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "host/direct/socket_address.h"
#include "host/run/host_timing.h"

namespace ov::host {

class RelayReconnect {
 public:
  /// Logs why the link ended (target "ov_host") and returns how long to wait before the
  /// next attempt. A refused connection (is_connection_refused) counts one more refusal in
  /// a row: the first of a series logs INFO "中继网关 {} 未启动（连接被拒绝）。本机直连监听
  /// 仍可用，网关起来后会自动注册", later ones DEBUG "中继网关 {} 仍不可达，稍后重试"; the wait
  /// is `timing.reconnect` while fewer than three refusals are counted, else
  /// `timing.reconnect_refused`. Any other ending resets the series and logs WARN
  /// "被控端与网关断开（{}），3 秒后重连" with the error's outermost text; wait
  /// `timing.reconnect`.
  std::chrono::steady_clock::duration after_link_end(const Error& error,
                                                     const SocketAddress& gateway,
                                                     const HostTiming& timing);

  /// Refused attempts in a row (saturating).
  std::uint32_t refusals_in_a_row() const { return refusals_; }

 private:
  std::uint32_t refusals_ = 0;
  bool reported_ = false;
};

}  // namespace ov::host
