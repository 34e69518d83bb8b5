#pragma once
// A gateway address typed by the user as free text: resolved to one socket address,
// probed for a TCP answer, and named in route texts. Every failure is a text for the user
// that callers pass on unchanged.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ov::desktop {

/// The system's name resolution of `host` with `port`: the addresses in the system's
/// order, or the system's error text. Blocking.
using GatewayResolver =
    std::function<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>(
        const std::string& host, std::uint16_t port)>;

/// getaddrinfo (TCP, any family).
GatewayResolver system_gateway_resolver();

/// Turns `text` into one address. Trimmed; an address literal ("10.0.0.5:42117",
/// "[::1]:42117") is taken without resolution; otherwise host and port are split at the last
/// colon (port: decimal 0-65535 with an optional "+"; host: trimmed, every leading and
/// trailing bracket removed) and resolved on the blocking pool, the first IPv4 address
/// preferred. Errors: "网关地址为空", "网关地址非法：{}", "网关端口非法：{}",
/// "网关域名无法解析：{}（{}）", "网关域名无法解析：{}".
asio::awaitable<std::expected<asio::ip::tcp::endpoint, std::string>> resolve_gateway_addr(
    std::string text, GatewayResolver resolver = system_gateway_resolver());

/// Whether a TCP connection to `address` opens within 2 s (closed at once, nothing sent).
/// Errors: "网关 {} 不可达：{}" (the system's text), "网关 {} 无响应".
asio::awaitable<std::expected<void, std::string>> probe_gateway(asio::ip::tcp::endpoint address);

/// "直连（不检查网关）" without an address, else "中继 {address}".
std::string route_label(const std::optional<asio::ip::tcp::endpoint>& gateway);

/// "10.0.0.5:42117", or "[::1]:42117" for IPv6.
std::string endpoint_text(const asio::ip::tcp::endpoint& address);

}  // namespace ov::desktop
