#pragma once
// A SocketAddress and Asio's TCP endpoint, each as the other: the peer of an accepted
// connection for texts, the configured gateway for a connect.
// Includes Asio's TCP header: keep it out of widely used headers.

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "host/direct/socket_address.h"

namespace ov::host {

/// The endpoint as a SocketAddress (IPv4-mapped IPv6 addresses stay IPv6).
SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint);

/// The same address and port as an Asio TCP endpoint.
asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& address);

/// Awaits an operation and hands its error back as a value instead of throwing it.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace ov::host
