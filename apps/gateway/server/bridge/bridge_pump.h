#pragma once
// The relay of one paired bridge: both sides acknowledged, then bytes copied both ways
// without being looked at, until both directions have ended. Log target "ov_gateway".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "admission/ledger.h"
#include "gateway/server/bridge/relay_registry.h"
#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// What one direction of a relay holds at most between its source and its destination: a
/// pipe of this capacity when the bytes move inside the kernel, else a copy buffer (two per
/// relay, allocated once). 64 KiB rather than 8 KiB: on loopback the smaller one spends most
/// of its time in per-call overhead.
inline constexpr std::size_t kRelayBufferSize = 65536;

/// How a relay moves its bytes: by splice(2) through a pipe per direction, never copied into
/// this process (the default), or copied through buffers. The kernel road falls back to the
/// copy when its pipes' four descriptors have no place in the listener's counts, or the
/// system cannot make them.
enum class RelayRoad { kernel, copy };

/// How a relay's copying ended.
struct RelayOutcome {
  std::uint64_t ctrl_to_host = 0;
  std::uint64_t host_to_ctrl = 0;
  /// The first I/O error of either direction (timed_out for a stall); none when both
  /// reached their end of stream.
  std::optional<std::error_code> error;
  /// A direction stopped moving while it waited: the relay was ended for it.
  bool stalled = false;
};

/// Moves `a` → `b` (counted as ctrl_to_host) and `b` → `a` at once by `road`, taking both
/// sockets over; both directions run on the calling coroutine's strand. When one side's
/// stream ends, the other side's sending direction is shut down after the last bytes were
/// written and the other direction goes on. An I/O error in either direction closes both
/// sockets and ends both; so does a stall: a direction that has moved nothing for
/// `stall_limit` while it holds bytes its destination does not take, or while it stays
/// silent after the other direction ended (`stalled`, error timed_out). A quiet relay with
/// nothing waiting runs on. Counts are the bytes each direction delivered. Both sockets are
/// closed at the end. `descriptors`, when given, is the listener's ledger the pipes take
/// their places in; `progress`, when given, follows the counts while the relay runs.
asio::awaitable<RelayOutcome> relay_bytes(
    asio::ip::tcp::socket a, asio::ip::tcp::socket b, RelayRoad road = RelayRoad::kernel,
    std::shared_ptr<admission::Ledger> descriptors = nullptr,
    std::chrono::steady_clock::duration stall_limit = GatewayTiming{}.bridge_stall,
    std::shared_ptr<RelayProgress> progress = nullptr);

/// The relay task: BridgeAttachAck 0 to the controller side, then (only if that worked) to
/// the host side; both waiting handlers are released either way. A failed acknowledgement:
/// WARN "会话 {} 接线应答写入失败，放弃", and the record's end (kAbortedEndReason) with the
/// audit row "session_abort" in one write (end_session_record). Else the bytes are relayed,
/// with `timing.bridge_stall` as the stall limit; the end is logged ("会话 {} 桥接结束：主控→
/// 被控 {}B / 被控→主控 {}B", or "会话 {} 桥接结束（{}）" after an I/O error or "（停滞：{} 秒无
/// 进展）" after a stall) and, with a store, written as the end of the session record ("normal"
/// or kStalledEndReason with the counts, "error" with counts 0) and the audit row
/// "session_end", in one write. While it relays it is in the state's RelayRegistry.
asio::awaitable<void> bridge_pump_task(PairedBridge pair, std::shared_ptr<GatewayState> state);

/// Starts bridge_pump_task on a strand of its own over `executor`; nobody keeps its handle.
void spawn_bridge_pump(const asio::any_io_executor& executor, PairedBridge pair,
                       std::shared_ptr<GatewayState> state);

}  // namespace ov::gateway
