#pragma once
// The host's side of LAN discovery: who may find this host, and what it tells them.

#include <asio/awaitable.hpp>
#include <memory>

#include "base/bytes.h"
#include "discovery/serve.h"
#include "host/run/host_config.h"
#include "host/state/host_state.h"
#include "protocol/handshake_payloads.h"

namespace ov::host {

/// Whether a discovery request's credential key is one the host would accept in a
/// handshake: SHA-256(`key`) is the long-term digest or the temporary digest, or `key` is
/// a live session token (verify_session_token, which also purges expired tokens). Takes the
/// three locks one after the other, never two at once.
bool check_discovery_credential(HostState& state, const Bytes32& key);

/// The reply the host sends for the whole run: device id, name and listen port as
/// configured (also 0, also when the listener failed to bind), caps 1.
protocol::DiscoverReply discovery_reply(const HostConfig& config);

/// Answers discovery on UDP `discovery_port` with discovery_reply(config) to every request
/// that check_discovery_credential accepts (serve_discovery; its lines go to "ov_session").
/// Ends when the port cannot be bound, with the warning "发现应答服务退出：{}" under
/// "ov_host"; a failed receive is retried and never ends it; cancelling the task ends it
/// silently. `on_bound`, when given, is told the port once it is bound.
asio::awaitable<void> discovery_responder_task(std::shared_ptr<HostState> state,
                                               std::shared_ptr<const HostConfig> config,
                                               discovery::BoundReport on_bound = {});

}  // namespace ov::host
