#pragma once
// The gateway's configured address as an endpoint for Asio's TCP connect, and the two
// pieces both gateway links (signalling and relay bridge) connect and read with.
// Includes Asio's TCP header: keep it out of widely used headers.

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

#include "base/error.h"
#include "host/direct/socket_address.h"

namespace ov::host {

/// The same address and port as an Asio TCP endpoint.
asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& address);

/// Awaits an operation and hands its error back as a value instead of throwing it.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

/// A socket error as an Error of the system.
inline Error io_error(const std::error_code& ec) { return Error(ec.message(), Fault::System); }

}  // namespace ov::host
