/*
 * Turns gateway text typed by the user into one TCP endpoint, checks that the endpoint answers,
 * and formats endpoints for messages. resolve_gateway_addr first tries an exact IP literal with
 * socket_address_literal. Only when that fails does it split the text at the last colon, check the
 * port with parse_gateway_port, strip brackets from the host, and pass the name to a
 * GatewayResolver on the blocking pool. probe_gateway connects under a two-second deadline, and
 * its errors use endpoint_text for the address.
 */
#include "desktop/peers/gateway_addr.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "runtime/blocking.h"
#include "runtime/timeout.h"

namespace ov::desktop {

namespace {

using asio::ip::tcp;

// Deadline for probe_gateway's connect; once it passes, the probe reports "无响应" rather than the
// system's error text.
constexpr auto kGatewayProbeLimit = std::chrono::seconds(2);

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Decimal 0-65535, an optional leading "+", nothing else.
std::optional<std::uint16_t> parse_gateway_port(std::string_view text) {
  // Only one "+" is removed, so "++1" leaves "+1", which fails the digit check. An empty text or a
  // lone "+" fails there too.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflow of unsigned makes from_chars report an error. A value that fits but is above
  // 65535, e.g. "70000", is caught by the bound.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

/// "a.b.c.d:port" or "[v6]:port" exactly (plain decimal port), else none.
std::optional<tcp::endpoint> socket_address_literal(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port_text = text.substr(colon + 1);
  if (!all_digits(port_text)) return std::nullopt;
  const auto port = parse_gateway_port(port_text);
  if (!port) return std::nullopt;
  auto host = text.substr(0, colon);
  std::error_code error;
  // Brackets mark IPv6. Without them the host must parse as IPv4, so a name such as "gw:80"
  // returns none and is resolved later.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
    if (error) return std::nullopt;
    return tcp::endpoint(v6, *port);
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), error);
  if (error) return std::nullopt;
  return tcp::endpoint(v4, *port);
}

// Strips any run of '[' and ']' from both ends, not just one matching pair, so "[[gw]" becomes
// "gw".
std::string_view trim_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

GatewayResolver system_gateway_resolver() {
  return [](const std::string& host,
            std::uint16_t port) -> std::expected<std::vector<tcp::endpoint>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const auto service = std::to_string(port);
    if (int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
      return std::unexpected(std::string(::gai_strerror(error)));
    }
    // Owns the list from here on, so freeaddrinfo runs on every return below.
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    std::vector<tcp::endpoint> out;
    for (auto* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
      tcp::endpoint address;
      // Copies the raw sockaddr into the endpoint's storage. resize then records how many of those
      // bytes are valid.
      std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
      address.resize(entry->ai_addrlen);
      out.push_back(address);
    }
    return out;
  };
}

asio::awaitable<std::expected<tcp::endpoint, std::string>> resolve_gateway_addr(
    std::string text, GatewayResolver resolver) {
  const std::string trimmed(trim_unicode_space(text));
  if (trimmed.empty()) co_return std::unexpected("网关地址为空");
  if (auto literal = socket_address_literal(trimmed)) co_return *literal;

  const auto colon = trimmed.rfind(':');
  if (colon == std::string::npos)
    co_return std::unexpected(fmt::format("网关地址非法：{}", trimmed));
  const auto port_text = std::string_view(trimmed).substr(colon + 1);
  const auto port = parse_gateway_port(port_text);
  if (!port) co_return std::unexpected(fmt::format("网关端口非法：{}", port_text));
  // Example: "gw.lan:+443" is not a literal because its port has a "+". It splits into port 443
  // and host "gw.lan".
  const std::string host(
      trim_brackets(trim_unicode_space(std::string_view(trimmed).substr(0, colon))));
  if (host.empty()) co_return std::unexpected(fmt::format("网关地址非法：{}", trimmed));

  // Host and port are copied into the job, which runs on the blocking pool because the resolver
  // blocks.
  auto job = [resolver = std::move(resolver), host, port = *port] { return resolver(host, port); };
  auto found = co_await rt::spawn_blocking(std::move(job));
  if (!found) {
    co_return std::unexpected(fmt::format("网关域名无法解析：{}（{}）", trimmed, found.error()));
  }
  if (found->empty()) co_return std::unexpected(fmt::format("网关域名无法解析：{}", trimmed));
  auto v4 = std::find_if(found->begin(), found->end(),
                         [](const tcp::endpoint& address) { return address.address().is_v4(); });
  // The first IPv4 address wins even when IPv6 comes first: [v6, v4a, v4b] gives v4a. Only a list
  // with no IPv4 address returns its first entry.
  co_return v4 != found->end() ? *v4 : found->front();
}

asio::awaitable<std::expected<void, std::string>> probe_gateway(tcp::endpoint address) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // An error as a value, so that the deadline's cancellation reads as "elapsed".
  auto attempt =
      [](tcp::socket* socket,
         tcp::endpoint address) -> asio::awaitable<std::expected<void, std::error_code>> {
    auto [error] =
        co_await socket->async_connect(address, asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(error);
    co_return std::expected<void, std::error_code>();
  };
  // An empty outer result means the deadline passed. A filled one holds the connect's own success
  // or error.
  auto connected = co_await rt::with_timeout(kGatewayProbeLimit, attempt(&socket, address));
  if (!connected) co_return std::unexpected(fmt::format("网关 {} 无响应", endpoint_text(address)));
  if (!*connected) {
    co_return std::unexpected(
        fmt::format("网关 {} 不可达：{}", endpoint_text(address), connected->error().message()));
  }
  std::error_code ignored;
  socket.close(ignored);
  co_return std::expected<void, std::string>();
}

std::string route_label(const std::optional<tcp::endpoint>& gateway) {
  if (!gateway) return "直连（不检查网关）";
  return fmt::format("中继 {}", endpoint_text(*gateway));
}

std::string endpoint_text(const tcp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

}  // namespace ov::desktop
