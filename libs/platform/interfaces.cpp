#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

namespace ov::platform {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

[[nodiscard]] Result<IfaddrsPtr> read_ifaddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const std::error_code ec(errno, std::system_category());
    return std::unexpected(Error("getifaddrs: " + ec.message()));
  }
  return IfaddrsPtr(list);
}

std::uint32_t ipv4_of(const sockaddr* addr) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  return ntohl(in->sin_addr.s_addr);
}

// The kernel exposes a "wireless" directory only for 802.11 adapters; their link
// type is ARPHRD_ETHER like a wired card, so the link type alone cannot tell them apart.
bool is_wireless(const char* name) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path("/sys/class/net") / name / "wireless", ec);
}

}  // namespace

Result<std::vector<Ipv4Interface>> list_ipv4_interfaces() {
  auto list = read_ifaddrs();
  if (!list) return std::unexpected(std::move(list).error());
  std::vector<Ipv4Interface> out;
  for (const ifaddrs* it = list->get(); it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Interface entry;
    entry.name = it->ifa_name;
    entry.address = ipv4_of(it->ifa_addr);
    if (it->ifa_netmask != nullptr) entry.netmask = ipv4_of(it->ifa_netmask);
    // ifa_broadaddr shares its storage with the point-to-point peer address, so it is
    // a broadcast address only when the interface says it broadcasts.
    if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr &&
        it->ifa_broadaddr->sa_family == AF_INET) {
      entry.broadcast = ipv4_of(it->ifa_broadaddr);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<HardwareInterface>> list_hardware_interfaces() {
  auto list = read_ifaddrs();
  if (!list) return std::unexpected(std::move(list).error());
  std::vector<HardwareInterface> out;
  for (const ifaddrs* it = list->get(); it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    HardwareInterface entry;
    entry.name = it->ifa_name;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    // Administratively up is not enough: an adapter without carrier is not usable.
    entry.up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
    entry.wireless = is_wireless(it->ifa_name);
    entry.ethernet = link->sll_hatype == ARPHRD_ETHER && !entry.wireless;
    const std::size_t len = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
    entry.mac.assign(link->sll_addr, link->sll_addr + len);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ov::platform
