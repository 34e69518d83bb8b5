#pragma once
// The requesting side of discovery: ask the local network which hosts accept a
// credential, and collect their answers.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "discovery/discovered_device.h"
#include "discovery/endpoint.h"

namespace ov::discovery {

using DiscoveryResult = Result<std::vector<DiscoveredDevice>>;

/// One discovery round: sends the 40-byte request carrying key_from_text(`credential_text`)
/// from a socket on 0.0.0.0:0 to every entry of discovery_targets(`port`), then collects
/// valid replies for `wait_ms` ms counted from the end of the sends (0: reads none).
/// Result: one device per device id (its first reply), in arrival order. A failed send
/// to one target is logged and skipped. Errors: the socket cannot be bound or set to
/// broadcast; a receive fails other than by a refused or reset connection (collected
/// answers are dropped); the task is cancelled.
asio::awaitable<DiscoveryResult> discover_devices(std::uint16_t port, std::string credential_text,
                                                  std::uint64_t wait_ms);

/// The same round to the given targets instead of discovery_targets.
asio::awaitable<DiscoveryResult> discover_devices(std::vector<Ipv4Endpoint> targets,
                                                  std::string credential_text,
                                                  std::uint64_t wait_ms);

/// The same round as discover_devices with the credential key already computed.
asio::awaitable<DiscoveryResult> lan_discover(Bytes32 credential_key, std::uint64_t wait_ms,
                                              std::uint16_t port);

}  // namespace ov::discovery
