#pragma once
// The MAC address that fingerprints this machine in its identity record.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/interfaces.h"

namespace ov::identity {

using MacAddress = std::array<std::uint8_t, 6>;

/// The primary adapter's MAC among `adapters` (in the order the system lists them):
/// loopback, down, shorter than 6 bytes and all-zero adapters are skipped; the first
/// Ethernet or 802.11 adapter wins, else the first remaining one; none when none is left.
std::optional<MacAddress> pick_primary_mac(std::span<const platform::HardwareInterface> adapters);

/// pick_primary_mac over the system's adapters; none when they cannot be listed.
std::optional<MacAddress> primary_mac();

}  // namespace ov::identity
