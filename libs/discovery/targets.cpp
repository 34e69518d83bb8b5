/*
 * Builds the UDP destinations for a discovery request from the machine's IPv4 interfaces. It
 * starts with the limited broadcast and loopback, so a failed listing still leaves somewhere to
 * send.
 */
#include "discovery/targets.h"

#include <algorithm>

namespace ov::discovery {
namespace {

constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFF;
constexpr std::uint32_t kLoopback = 0x7F000001;

// Loopback is already covered by 127.0.0.1, and link-local networks are not where
// hosts are looked for.
bool skipped(std::uint32_t address) { return (address >> 24) == 127 || (address >> 16) == 0xA9FE; }

}  // namespace

std::vector<Ipv4Endpoint> discovery_targets(
    std::uint16_t port, const Result<std::vector<platform::Ipv4Interface>>& interfaces) {
  std::vector<Ipv4Endpoint> targets{{kLimitedBroadcast, port}, {kLoopback, port}};
  if (!interfaces) return targets;
  for (const platform::Ipv4Interface& entry : *interfaces) {
    if (skipped(entry.address)) continue;
    const Ipv4Endpoint target{entry.broadcast.value_or(entry.address | ~entry.netmask), port};
    if (std::ranges::find(targets, target) == targets.end()) targets.push_back(target);
  }
  return targets;
}

std::vector<Ipv4Endpoint> discovery_targets(std::uint16_t port) {
  return discovery_targets(port, platform::list_ipv4_interfaces());
}

}  // namespace ov::discovery
