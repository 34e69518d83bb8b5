#pragma once
// The read half of a TCP link, and the link's peer address as a plain value.
// Includes Asio's TCP header: keep it out of widely used headers.

#include <asio/ip/tcp.hpp>
#include <memory>

#include "host/session/read_half.h"
#include "host/direct/socket_address.h"

namespace ov::host {

/// A read half over `socket` with a persistent frame buffer (transport::FrameReader). The
/// socket is shared with the link's write half; both are used on the link's strand.
std::unique_ptr<ReadHalf> make_tcp_read_half(std::shared_ptr<asio::ip::tcp::socket> socket);

/// The endpoint as a SocketAddress (IPv4-mapped IPv6 addresses stay IPv6).
SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint);

}  // namespace ov::host
