#pragma once
// One host that answered a discovery request.

#include <cstdint>
#include <string>

#include "discovery/endpoint.h"

namespace ov::discovery {

/// The default UDP port of discovery (requests and the host's responder).
inline constexpr std::uint16_t kDefaultDiscoveryPort = 43121;

struct DiscoveredDevice {
  std::string name;   ///< the host's name from its reply
  Ipv4Endpoint from;  ///< where the reply came from
  std::uint32_t device_id = 0;
  std::uint16_t direct_port = 0;  ///< the host's direct TCP listener port (0: none)
  std::uint16_t caps = 0;         ///< capability word, carried unchanged

  /// The address to dial directly: the reply's source IP with `direct_port`.
  Ipv4Endpoint direct_addr() const { return {from.address, direct_port}; }

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

}  // namespace ov::discovery
