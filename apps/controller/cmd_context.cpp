/*
 * Supplies the context's default LAN discovery function and the console form of a TCP endpoint.
 */
#include "controller/cmd_context.h"

#include <fmt/format.h>

namespace ov::controller {
namespace {

// Wraps discover_devices in a function whose address can serve as the DiscoverFn.
asio::awaitable<DiscoveryResult> lan_round(std::string credential, std::uint64_t wait_ms,
                                           std::uint16_t port) {
  co_return co_await discover_devices(std::move(credential), wait_ms, port);
}

}  // namespace

DiscoverFn lan_discover_fn() { return &lan_round; }

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace ov::controller
