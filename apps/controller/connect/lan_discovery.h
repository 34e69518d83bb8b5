#pragma once
// Finding hosts on the local network for the controlling side: the authenticated
// discovery round of the discovery library with a credential text, and the address at
// which a found host is dialed.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/discover.h"
#include "discovery/discovered_device.h"
#include "discovery/endpoint.h"

namespace ov::controller {

using discovery::DiscoveredDevice;
using discovery::DiscoveryResult;

/// Sends DiscoverReq with key_from_text(`credential_text`) to every discovery target
/// (255.255.255.255, 127.0.0.1, each interface's broadcast address) at `port` and
/// collects the replies for `wait_ms` ms after the sends. Result: one device per device
/// id (its first reply), in order of arrival; only hosts that accept the credential
/// answer. Errors: the socket cannot be bound or set to broadcast, or a receive fails
/// other than by a refused or reset connection.
asio::awaitable<DiscoveryResult> discover_devices(std::string credential_text,
                                                  std::uint64_t wait_ms, std::uint16_t port);

/// The same round sent to `targets` only (127.0.0.1 in tests, which must not broadcast).
asio::awaitable<DiscoveryResult> discover_devices(std::string credential_text,
                                                  std::uint64_t wait_ms,
                                                  std::vector<discovery::Ipv4Endpoint> targets);

/// One discovery round: credential text, reply wait in ms, UDP port.
using DiscoverFn =
    std::function<asio::awaitable<DiscoveryResult>(std::string, std::uint64_t, std::uint16_t)>;

/// The round to every discovery target (broadcast included).
DiscoverFn lan_discover_fn();

/// DiscoveredDevice::direct_addr as a TCP endpoint for dial_direct: the reply's source
/// address with the advertised direct port.
asio::ip::tcp::endpoint direct_endpoint(const DiscoveredDevice& device);

}  // namespace ov::controller
