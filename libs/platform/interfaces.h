#pragma once
// The network-interface lister: IPv4 addresses with their netmask and broadcast
// address, and hardware (MAC) addresses, as the system reports them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ov::platform {

/// One IPv4 address of an interface. Addresses are in host byte order
/// (192.168.1.2 is 0xC0A80102).
struct Ipv4Interface {
  std::string name;
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  std::optional<std::uint32_t> broadcast;  ///< present when the interface reports one
};

/// One link-layer interface (an adapter).
struct HardwareInterface {
  std::string name;
  bool loopback = false;
  bool up = false;
  bool wireless = false;  ///< an IEEE 802.11 adapter
  bool ethernet = false;  ///< an Ethernet adapter (ARPHRD_ETHER and not wireless)
  std::vector<std::uint8_t> mac;
};

/// The IPv4 addresses of all interfaces, in the order getifaddrs(3) lists them.
[[nodiscard]] Result<std::vector<Ipv4Interface>> list_ipv4_interfaces();

/// The link-layer interfaces, in the order getifaddrs(3) lists them.
[[nodiscard]] Result<std::vector<HardwareInterface>> list_hardware_interfaces();

}  // namespace ov::platform
