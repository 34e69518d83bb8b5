#pragma once
// Relay mode: the host's signalling connection to its gateway. The host registers, sends
// heartbeats, and answers each ConnectRelay by starting a relay bridge connection; a lost
// link is reconnected for as long as the run lasts. Log target "ov_host".

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "admission/bounded_count.h"
#include "base/error.h"
#include "host/run/host_config.h"
#include "host/state/host_state.h"
#include "protocol/gateway_payloads.h"
#include "session/session_key.h"

namespace ov::host {

/// The host's answer to one ConnectRelay, and the legacy session key that goes with it.
struct RelayAnswer {
  protocol::ConnectAck ack;
  /// Present when the configuration allows the legacy relay and the controller's key is
  /// not of low order.
  std::optional<session::SessionKey> legacy_key;
};

/// Status 0 for `relay`'s session id. With `allow_legacy_relay`: a fresh key pair, the
/// shared secret with the controller's key, derive_key under the legacy relay label as the
/// session key, and the new public key in the ack (38 bytes). Without it, or when the
/// controller's key gives an all-zero secret: no key (6 bytes), and a bridge that starts
/// without a handshake is refused.
RelayAnswer answer_connect_relay(const protocol::ConnectRelay& relay, bool allow_legacy_relay);

/// An optional text in the debug notation of the registration line: None, or
/// Some("text") with quotes, backslashes and control characters escaped.
std::string debug_option_text(const std::optional<std::string>& text);

/// The relay bridges a run sets up at once: at most `setups` (at least 1) in their
/// handshake.
std::shared_ptr<admission::BoundedCount> relay_bridge_counts(std::size_t setups);

/// One signalling link: connect to `gateway`, TCP_NODELAY, Register, RegisterAck within
/// `timing.register_ack`, then heartbeats every `timing.heartbeat` (the first at once) and
/// the gateway's frames, until something fails. Each ConnectRelay starts a relay bridge task
/// holding a place in `bridges`, unproven until its handshake is done; one beyond their bound is
/// answered ConnectAck status 3 (BUSY) with a warning (at most one a second). It never ends
/// without an error: the I/O error of connect or TCP_NODELAY, "writer 任务已退出", the
/// transport error or "deadline has elapsed" while waiting for RegisterAck, the FrameError
/// of a bad RegisterAck or ConnectRelay, "注册被拒绝：status={}", "心跳发送失败，连接断开",
/// "读帧失败: {}", "ConnectAck 发送失败". Relay bridge tasks it started run on after it ends.
asio::awaitable<Error> run_signalling_link(std::shared_ptr<const HostConfig> config,
                                           std::shared_ptr<HostState> state,
                                           std::shared_ptr<admission::BoundedCount> bridges);

/// Runs signalling links one after the other for ever, waiting between them as
/// RelayReconnect decides; the bridges they start are counted together
/// (`config.relay_bridge_setups`). Ends only when its task is aborted.
asio::awaitable<void> relay_loop(std::shared_ptr<const HostConfig> config,
                                 std::shared_ptr<HostState> state);

}  // namespace ov::host
