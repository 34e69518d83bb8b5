/*
 * Adapts the discovery library to credential texts. The broadcast overload turns the text into a
 * key, starts lan_discover and wipes its own copy. The target overload forwards the text
 * unchanged. lan_discover_fn wraps the broadcast overload as a DiscoverFn, and direct_endpoint
 * turns a found device into a TCP address.
 */
#include "controller/connect/lan_discovery.h"

#include "crypto/credential.h"
#include "crypto/secret.h"

namespace ov::controller {

asio::awaitable<DiscoveryResult> discover_devices(std::string credential_text,
                                                  std::uint64_t wait_ms, std::uint16_t port) {
  Bytes32 key = crypto::key_from_text(credential_text);
  // lan_discover keeps (and wipes) its own copy of the key.
  auto round = discovery::lan_discover(key, wait_ms, port);
  // Neither function here is a coroutine: each returns the library's awaitable directly, after
  // this local key has been wiped.
  crypto::wipe(key);
  return round;
}

asio::awaitable<DiscoveryResult> discover_devices(std::string credential_text,
                                                  std::uint64_t wait_ms,
                                                  std::vector<discovery::Ipv4Endpoint> targets) {
  return discovery::discover_devices(std::move(targets), std::move(credential_text), wait_ms);
}

DiscoverFn lan_discover_fn() {
  // Callers that take a DiscoverFn, such as tests, can swap this lambda for a round of their own.
  return [](std::string credential, std::uint64_t wait_ms, std::uint16_t port) {
    return discover_devices(std::move(credential), wait_ms, port);
  };
}

asio::ip::tcp::endpoint direct_endpoint(const DiscoveredDevice& device) {
  const discovery::Ipv4Endpoint direct = device.direct_addr();
  // The host is dialed at the reply's IPv4 source address and the port it advertised, not at the
  // discovery port.
  return {asio::ip::address_v4(direct.address), direct.port};
}

}  // namespace ov::controller
