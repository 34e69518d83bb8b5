/*
 * Keeps the refusal streak and whether it has been announced across calls, so each call to
 * after_link_end must follow one link ending in order for the wait and log level to match the
 * streak.
 */
#include "host/gateway/relay_reconnect.h"

#include <limits>

#include "host/gateway/connection_refused.h"
#include "log/log.h"

namespace ov::host {

std::chrono::steady_clock::duration RelayReconnect::after_link_end(const Error& error,
                                                                   const SocketAddress& gateway,
                                                                   const HostTiming& timing) {
  const auto log = log::get("ov_host");
  if (is_connection_refused(error)) {
    // Saturating, so a gateway that stays down for a very long time never wraps the count back to
    // zero.
    if (refusals_ < std::numeric_limits<std::uint32_t>::max()) ++refusals_;
    if (!reported_) {
      log->info("中继网关 {} 未启动（连接被拒绝）。本机直连监听仍可用，网关起来后会自动注册",
                gateway.to_string());
      reported_ = true;
    } else {
      log->debug("中继网关 {} 仍不可达，稍后重试", gateway.to_string());
    }
    // Example: refusals one and two wait timing.reconnect, the third and later ones wait
    // timing.reconnect_refused.
    return refusals_ < 3 ? timing.reconnect : timing.reconnect_refused;
  }
  refusals_ = 0;
  reported_ = false;
  log->warn("被控端与网关断开（{}），3 秒后重连", error.display());
  return timing.reconnect;
}

}  // namespace ov::host
