#pragma once
// The gateway's configured address as an endpoint for Asio's TCP connect.
// Includes Asio's TCP header: keep it out of widely used headers.

#include <asio/ip/tcp.hpp>

#include "host/direct/socket_address.h"

namespace ov::host {

/// The same address and port as an Asio TCP endpoint.
asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& address);

}  // namespace ov::host
