#include "controller/cli/cmd_context.h"

#include <fmt/format.h>

#include <algorithm>

namespace ov::controller {
namespace {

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

std::chrono::steady_clock::duration run_duration(std::uint64_t secs) {
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(std::min(secs, kCentury)));
}

}  // namespace ov::controller
