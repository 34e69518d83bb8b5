#pragma once
// A socket-address option value as an Asio TCP endpoint. The one header of the library
// that brings Asio in: include it only where the endpoint is built.

#include <asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

namespace ov::cli {

/// "a.b.c.d:port" or "[v6]:port" (what ValueKind::SocketAddress accepts) as an endpoint;
/// nullopt for any other text.
std::optional<asio::ip::tcp::endpoint> tcp_endpoint(std::string_view text);

}  // namespace ov::cli
