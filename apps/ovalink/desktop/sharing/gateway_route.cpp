/*
 * Turns a gateway address typed by the user into one socket address, checks that it answers TCP,
 * and names the route for status lines. resolve_gateway_addr trims the text and takes a literal
 * address as it is. Otherwise it splits host from port at the last colon, cleans the host and
 * resolves it with getaddrinfo on the blocking pool, preferring the first IPv4 answer.
 * probe_gateway connects under a two-second limit and closes at once, and route_label formats the
 * address or its absence.
 */
#include "desktop/sharing/gateway_route.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "host/direct/tcp_address.h"
#include "runtime/blocking.h"
#include "runtime/timeout.h"

namespace ov::desktop::sharing {

namespace {

// Bounds only the connect in probe_gateway; resolution is not counted.
constexpr auto kProbeLimit = std::chrono::seconds(2);

// Strips ASCII whitespace at both ends, so "  a:1 \n" becomes "a:1", and all-blank text becomes
// empty.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

/// A decimal port with at most one leading "+", nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars accepts no sign, so one "+" is dropped first; a lone "+" or an empty text leaves
  // nothing and fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Out-of-range values such as "70000" and trailing text such as "80a" are both rejected; "0" is
  // accepted.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// An empty error means getaddrinfo succeeded, yet addresses can still be empty when no entry was
// IPv4 or IPv6.
struct Resolved {
  std::vector<host::SocketAddress> addresses;
  std::string error;  ///< the system's text when resolution failed
};

/// The system's answer for `host`, in its order (blocking: run on the blocking pool).
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Resolved out;
  // Only the host is looked up, with no service, and the port is set on each entry below; on
  // failure list stays null, so nothing needs freeing on this path.
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    out.error = ::gai_strerror(rc);
    return out;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    asio::ip::tcp::endpoint endpoint;
    // The length checks bound the copy into the endpoint's storage; entries of any other family
    // are skipped.
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(endpoint.data(), entry->ai_addr, sizeof(sockaddr_in));
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(endpoint.data(), entry->ai_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    endpoint.port(port);
    out.addresses.push_back(host::to_socket_address(endpoint));
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

asio::awaitable<std::expected<host::SocketAddress, std::string>> resolve_gateway_addr(
    std::string text) {
  const std::string_view whole = trimmed(text);
  if (whole.empty()) co_return std::unexpected(std::string("网关地址为空"));
  // A literal IPv4 address or bracketed IPv6 address with its port needs no lookup.
  if (auto literal = host::SocketAddress::parse(whole)) co_return *literal;

  // The last colon splits host from port: "gw.lan:7000" gives host "gw.lan" and port 7000, and
  // text with no colon is rejected.
  const auto colon = whole.rfind(':');
  if (colon == std::string_view::npos)
    co_return std::unexpected(fmt::format("网关地址非法：{}", whole));
  const std::string_view port_text = whole.substr(colon + 1);
  const auto port = parse_port(port_text);
  if (!port) co_return std::unexpected(fmt::format("网关端口非法：{}", port_text));
  std::string_view host_text = trimmed(whole.substr(0, colon));
  // Brackets left at either end are stripped, so "[gw.lan]:7000" looks up "gw.lan"; a host made
  // only of brackets fails below.
  while (!host_text.empty() && (host_text.front() == '[' || host_text.front() == ']'))
    host_text.remove_prefix(1);
  while (!host_text.empty() && (host_text.back() == '[' || host_text.back() == ']'))
    host_text.remove_suffix(1);
  if (host_text.empty()) co_return std::unexpected(fmt::format("网关地址非法：{}", whole));

  // The lookup blocks, so it runs on the blocking pool with its own copies of host and port.
  auto lookup = [host = std::string(host_text), port = *port] {
    return resolve_blocking(host, port);
  };
  const Resolved resolved = co_await rt::spawn_blocking(std::move(lookup));
  // A getaddrinfo failure carries the system's text; an answer with no usable entry gets the
  // message without it.
  if (!resolved.error.empty()) {
    co_return std::unexpected(fmt::format("网关域名无法解析：{}（{}）", whole, resolved.error));
  }
  // The first IPv4 entry wins even when IPv6 entries come before it; only with none does the first
  // entry of any family win.
  for (const auto& address : resolved.addresses) {
    if (address.family == host::SocketAddress::Family::V4) co_return address;
  }
  if (resolved.addresses.empty()) {
    co_return std::unexpected(fmt::format("网关域名无法解析：{}", whole));
  }
  co_return resolved.addresses.front();
}

asio::awaitable<std::expected<void, std::string>> probe_gateway(host::SocketAddress address) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  // An expected, so that a connect cut off by the limit reads as the limit passing.
  auto connect =
      [](asio::ip::tcp::socket* socket,
         asio::ip::tcp::endpoint to) -> asio::awaitable<std::expected<void, std::error_code>> {
    // kNoThrow turns the error into a value, and the expected lets with_timeout's result keep the
    // limit passing (outer) apart from a refused or failed connect (inner).
    auto [ec] = co_await socket->async_connect(to, host::kNoThrow);
    if (ec) co_return std::unexpected(ec);
    co_return std::expected<void, std::error_code>();
  };
  auto done =
      co_await rt::with_timeout(kProbeLimit, connect(&socket, host::to_tcp_endpoint(address)));
  if (!done) co_return std::unexpected(fmt::format("网关 {} 无响应", address.to_string()));
  if (!*done) {
    co_return std::unexpected(
        fmt::format("网关 {} 不可达：{}", address.to_string(), done->error().message()));
  }
  std::error_code ignored;
  // The socket is closed with nothing sent, and an error from closing does not change the outcome.
  socket.close(ignored);
  co_return std::expected<void, std::string>();
}

std::string route_label(const std::optional<host::SocketAddress>& gateway) {
  // No gateway means direct mode, where no gateway is checked.
  if (!gateway) return "直连（不检查网关）";
  return fmt::format("中继 {}", gateway->to_string());
}

}  // namespace ov::desktop::sharing
