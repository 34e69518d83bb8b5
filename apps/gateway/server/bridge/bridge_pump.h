#pragma once
// The relay of one paired bridge: both sides acknowledged, then bytes copied both ways
// without being looked at, until both directions have ended. Log target "ov_gateway".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// Each direction's copy buffer; the relay holds two, allocated once. 64 KiB rather than
/// 8 KiB: on loopback the smaller one spends most of its time in per-call overhead and moves
/// about a quarter of what a splice(2) relay does; this size moves well over half of it, for
/// 128 KiB per session.
inline constexpr std::size_t kRelayBufferSize = 65536;

/// How a relay's copying ended.
struct RelayOutcome {
  std::uint64_t ctrl_to_host = 0;
  std::uint64_t host_to_ctrl = 0;
  /// The first I/O error of either direction; none when both reached their end of stream.
  std::optional<std::error_code> error;
};

/// Copies `a` → `b` (counted as ctrl_to_host) and `b` → `a` at once through two
/// kRelayBufferSize buffers, taking both sockets over; both directions run on the calling
/// coroutine's strand. When one side's stream ends, the other side's sending direction is
/// shut down after the last bytes were written and the other direction goes on. An I/O error
/// in either direction closes both sockets and ends both. Counts are the bytes each direction
/// delivered. Both sockets are closed at the end.
asio::awaitable<RelayOutcome> relay_bytes(asio::ip::tcp::socket a, asio::ip::tcp::socket b);

/// The relay task: BridgeAttachAck 0 to the controller side, then (only if that worked) to
/// the host side; both waiting handlers are released either way. A failed acknowledgement:
/// WARN "会话 {} 接线应答写入失败，放弃" and the audit row "session_abort". Else the bytes are
/// relayed; the end is logged ("会话 {} 桥接结束：主控→被控 {}B / 被控→主控 {}B", or
/// "会话 {} 桥接结束（{}）" after an I/O error) and, with a store, written as the audit row
/// "session_end" and the end of the session record ("normal", or "error" with counts 0).
asio::awaitable<void> bridge_pump_task(PairedBridge pair, std::shared_ptr<GatewayState> state);

/// Starts bridge_pump_task on a strand of its own over `executor`; nobody keeps its handle.
void spawn_bridge_pump(const asio::any_io_executor& executor, PairedBridge pair,
                       std::shared_ptr<GatewayState> state);

}  // namespace ov::gateway
