#pragma once
// An IPv4 socket address as plain values, so that callers that only show or store
// discovery results need no networking headers.

#include <compare>
#include <cstdint>
#include <string>

namespace ov::discovery {

/// An IPv4 address (host byte order: 127.0.0.1 is 0x7F000001) with a port.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  /// Dotted quad and port, e.g. "192.168.1.20:43121".
  std::string to_string() const;

  friend auto operator<=>(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

}  // namespace ov::discovery
