#pragma once
// One accepted connection, from its first frame to its end. A first frame BridgeAttach makes
// it a bridge connection (bridge_attach.h); any other makes it a control connection, served
// here: its role, the dispatch of its frames, Register and Heartbeat, and its orderly end.
// Log target "ov_gateway".

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "admission/connection_limits.h"
#include "base/error.h"
#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// "a.b.c.d:port", or "[v6]:port" for IPv6.
std::string observed_address(const asio::ip::tcp::endpoint& peer);

/// Serves the connection to its end. TCP_NODELAY first (its failure is the only I/O error
/// returned). The connection is unauthenticated until a Register is accepted, a sign-in
/// succeeds or a request carries a token that names a principal; until then every frame
/// it sends is read only up to the largest first frame a genuine peer sends, it must become
/// authenticated within `timing.unauthenticated_wait` of its start, and its wrong-role
/// warnings are logged at most once a second of each kind. A first frame that does not come
/// in that time or is unreadable closes the connection with success and no log line (DEBUG
/// for the time-out); a control connection whose time runs out is closed as its peer's end
/// would close it (DEBUG "连接 {} 未在 {:g} 秒内完成认证，关闭"). `ticket` counts the connection
/// among the open and (until authenticated) the unauthenticated ones. A bridge connection
/// ends as serve_bridge_connection says; a control connection always ends with success,
/// after release_connection, its sender dropped, its channel closed and its writer finished.
asio::awaitable<Result<void>> handle_gateway_connection(asio::ip::tcp::socket socket,
                                                        asio::ip::tcp::endpoint peer,
                                                        std::shared_ptr<GatewayState> state,
                                                        admission::ConnectionTicket ticket);

}  // namespace ov::gateway
