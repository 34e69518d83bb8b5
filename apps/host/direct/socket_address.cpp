/*
 * Builds, parses and prints SocketAddress values with the system's inet_pton and inet_ntop; parse
 * fills the address bytes in network order, and to_string brackets IPv6 so that its output parses
 * back.
 */
#include "host/direct/socket_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace ov::host {

SocketAddress SocketAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                std::uint16_t port) {
  SocketAddress out;
  out.address[0] = a;
  out.address[1] = b;
  out.address[2] = c;
  out.address[3] = d;
  out.port = port;
  return out;
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // More than five characters cannot be a port, and the check also bounds from_chars: "080" gives
  // 80, while "65536" and "8a" are refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // ':' must follow ']' directly; "[::1]" is refused here, and "[::1]:" is refused by parse_port
    // for its empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host.assign(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.family = Family::V6;
    if (inet_pton(AF_INET6, host.c_str(), out.address.data()) != 1) return std::nullopt;
  } else {
    // rfind takes the last colon, so an unbracketed IPv6 literal such as "::1:80" yields host
    // "::1", which AF_INET refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    out.family = Family::V4;
    if (inet_pton(AF_INET, host.c_str(), out.address.data()) != 1) return std::nullopt;
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

std::string SocketAddress::ip_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::V4 ? AF_INET : AF_INET6;
  // On failure ip_text is empty, and to_string then prints only ":port".
  if (inet_ntop(af, address.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::string SocketAddress::to_string() const {
  if (family == Family::V4) return fmt::format("{}:{}", ip_text(), port);
  return fmt::format("[{}]:{}", ip_text(), port);
}

}  // namespace ov::host
