#pragma once
// A socket-address option value as an Asio TCP endpoint. The one header of the library
// that brings Asio in: include it only where the endpoint is built.

#include <asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

#include "cli/match_reader.h"

namespace ov::cli {

/// "a.b.c.d:port" or "[v6]:port" (what ValueKind::SocketAddress accepts) as an endpoint;
/// nullopt for any other text.
std::optional<asio::ip::tcp::endpoint> tcp_endpoint(std::string_view text);

/// The endpoint of option `name`; nullopt when it has no value. A value that does not
/// convert is recorded as the reader's error.
std::optional<asio::ip::tcp::endpoint> optional_endpoint(MatchReader& reader,
                                                         std::string_view name);

/// The endpoint of option `name`; a missing or unconvertible value is recorded as the
/// reader's error (the result is then the unspecified endpoint).
asio::ip::tcp::endpoint required_endpoint(MatchReader& reader, std::string_view name);

}  // namespace ov::cli
