/*
 * Chooses the six-byte MAC that fingerprints the machine from the system's adapter list,
 * preferring Ethernet or wireless adapters over other usable ones.
 */
#include "identity/primary_mac.h"

#include <algorithm>

namespace ov::identity {
namespace {

bool usable(const platform::HardwareInterface& adapter) {
  // Only the first six bytes are tested for all zeros; bytes past the sixth play no part in the
  // test or the copy.
  if (adapter.loopback || !adapter.up || adapter.mac.size() < 6) return false;
  return std::any_of(adapter.mac.begin(), adapter.mac.begin() + 6,
                     [](std::uint8_t b) { return b != 0; });
}

MacAddress first_six(const platform::HardwareInterface& adapter) {
  MacAddress mac;
  std::copy_n(adapter.mac.begin(), mac.size(), mac.begin());
  return mac;
}

}  // namespace

std::optional<MacAddress> pick_primary_mac(std::span<const platform::HardwareInterface> adapters) {
  const platform::HardwareInterface* fallback = nullptr;
  for (const auto& adapter : adapters) {
    if (!usable(adapter)) continue;
    // An Ethernet or wireless adapter wins even after a usable adapter of another kind was seen;
    // e.g. [other, ethernet] gives the Ethernet MAC.
    if (adapter.ethernet || adapter.wireless) return first_six(adapter);
    // Only the first usable adapter of another kind is kept as the fallback.
    if (fallback == nullptr) fallback = &adapter;
  }
  if (fallback == nullptr) return std::nullopt;
  return first_six(*fallback);
}

std::optional<MacAddress> primary_mac() {
  auto adapters = platform::list_hardware_interfaces();
  if (!adapters) return std::nullopt;
  return pick_primary_mac(*adapters);
}

}  // namespace ov::identity
