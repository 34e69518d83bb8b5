#pragma once
// An IPv4 or IPv6 socket address as plain values, so that configurations and log lines
// need no networking headers.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::host {

struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  /// Network byte order; an IPv4 address uses the first 4 bytes, the rest stay zero.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  /// a.b.c.d:port.
  static SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                          std::uint16_t port);
  /// Parses "a.b.c.d:port" or "[v6]:port" (a literal address, no names); nullopt otherwise.
  static std::optional<SocketAddress> parse(std::string_view text);

  /// The address alone: "127.0.0.1" or "::1" (what an address parser takes back).
  std::string ip_text() const;
  /// "127.0.0.1:42117" or "[::1]:42117".
  std::string to_string() const;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace ov::host
