#pragma once
// A gateway address typed by the user, as the sharing commands need it: resolved to one
// socket address, checked for a TCP answer, and named in status lines. Every failure is a
// text for the user, passed on unchanged as the command's error.

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/direct/socket_address.h"

namespace ov::desktop::sharing {

/// The trimmed text as one address: a literal "a.b.c.d:port" or "[v6]:port" as it is, else
/// host and port split at the last colon and the host resolved on the blocking pool (the
/// first IPv4 address, else the first one). Errors: "网关地址为空", "网关地址非法：{}",
/// "网关端口非法：{}", "网关域名无法解析：{}（{}）", "网关域名无法解析：{}".
[[nodiscard]] asio::awaitable<std::expected<host::SocketAddress, std::string>> resolve_gateway_addr(
    std::string text);

/// Whether the address accepts a TCP connection within 2 s; the connection is closed at once
/// with nothing written. Errors: "网关 {} 不可达：{}", "网关 {} 无响应".
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> probe_gateway(
    host::SocketAddress address);

/// "直连（不检查网关）" for none, "中继 {}" with the address.
std::string route_label(const std::optional<host::SocketAddress>& gateway);

}  // namespace ov::desktop::sharing
