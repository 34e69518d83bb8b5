#pragma once
// One accepted direct TCP connection: its first frame decides between the v2 handshake,
// the v1 handshake and a refusal. Log target "ov_host".
// Includes Asio's TCP header: keep it out of widely used headers.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>

#include "admission/ledger.h"
#include "base/error.h"
#include "host/run/host_config.h"
#include "host/state/host_state.h"

namespace ov::host {

/// The direct listener's session counter: starts at 1, shared by its connection tasks.
using DirectSessionCounter = std::atomic<std::uint32_t>;

/// Draws the next direct session id: the counter's value before an atomic increment, with
/// bit 31 set (0x80000001, 0x80000002, ...).
std::uint32_t draw_direct_session_id(DirectSessionCounter& counter);

/// Serves one accepted connection: reads the peer address, sets TCP_NODELAY, reads the first
/// frame within `config.timing.handshake` (frames above protocol::kMaxHandshakePayload are
/// refused until the handshake succeeds, which also proves `place`) and then
/// - DirectHelloV2: draws a session id and runs accept_hello_v2 (direct v2 label);
/// - DirectHello without `require_v2`: draws a session id and runs accept_hello_v1 (direct
///   v1 label);
/// - anything else under `require_v2`: warning "直连接入拒绝（{}）：require_v2 拒绝 v1 帧 {}",
///   the 6-byte DirectHelloAck status 1, error "require_v2：旧版握手被拒绝（{}）";
/// - anything else: error "直连接入首帧不是握手而是 {}（{}）", nothing sent.
/// Only a handshake that is started draws a number. Returns the handshake's result or the
/// error that ended the connection (an I/O error, a transport error of the first frame,
/// "deadline has elapsed"), which is also logged as warning "直连会话结束：{}" (for a peer
/// that never passed its handshake, within the run's StrangerWarnings).
asio::awaitable<Result<void>> handle_direct_connection(
    asio::ip::tcp::socket stream, std::shared_ptr<const HostConfig> config,
    std::shared_ptr<HostState> state, std::shared_ptr<DirectSessionCounter> counter,
    admission::LedgerPlace place = {});

}  // namespace ov::host
