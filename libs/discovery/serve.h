#pragma once
// The answering side of discovery: a host tells who it is to whoever proves that it
// holds one of the host's credentials.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <system_error>

#include "base/bytes.h"
#include "protocol/handshake_payloads.h"

namespace ov::discovery {

/// Decides whether a request's 32-byte credential key is one the host accepts.
using CredentialCheck = std::function<bool(const Bytes32& credential_key)>;

/// Told the UDP port once the service is bound and about to answer.
using BoundReport = std::function<void(std::uint16_t port)>;

/// Binds UDP 0.0.0.0:`port` and answers, one datagram at a time, every request that is
/// exactly one 40-byte DiscoverReq frame whose key `accepts` approves, with `reply`
/// (encoded once) sent to the request's source; anything else gets no answer. `accepts`
/// is called on this task. A failed receive is logged and retried after a short pause,
/// so it never ends the service. Returns the system error when binding fails (its
/// message is the text to show); cancelling the task ends it with
/// asio::error::operation_aborted. `on_bound`, when given, is called once the port is bound.
asio::awaitable<std::error_code> serve_discovery(std::uint16_t port, protocol::DiscoverReply reply,
                                                 CredentialCheck accepts,
                                                 BoundReport on_bound = {});

}  // namespace ov::discovery
