#pragma once
// Where a discovery request goes: the limited broadcast, this machine, and the
// broadcast address of every IPv4 network the machine is on.

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "discovery/endpoint.h"
#include "platform/interfaces.h"

namespace ov::discovery {

/// 255.255.255.255 and 127.0.0.1, then per listed IPv4 address (skipping 127.x.y.z and
/// 169.254.x.y) its broadcast address, or the address with all host bits set when none
/// is reported; every entry at `port`, each address once, in that order. A failed
/// listing yields the two fixed entries. Never fails.
std::vector<Ipv4Endpoint> discovery_targets(
    std::uint16_t port, const Result<std::vector<platform::Ipv4Interface>>& interfaces);

/// The same over the machine's interfaces as `platform::list_ipv4_interfaces` reports them.
std::vector<Ipv4Endpoint> discovery_targets(std::uint16_t port);

}  // namespace ov::discovery
