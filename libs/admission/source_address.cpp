#include "admission/source_address.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace ov::admission {

namespace {

/// The IPv6 network of `v6` with the first `bytes` bytes kept: "a:b:c::/{8 × bytes}".
std::string network_of(const asio::ip::address_v6& v6, std::size_t bytes) {
  asio::ip::address_v6::bytes_type network = v6.to_bytes();
  std::fill(network.begin() + static_cast<std::ptrdiff_t>(bytes), network.end(), 0);
  return asio::ip::make_address_v6(network).to_string() + "/" + std::to_string(bytes * 8);
}

/// The IPv4 address of `peer`, also of one mapped into IPv6; none for another IPv6 peer.
std::optional<asio::ip::address_v4> v4_of(const asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4();
  const asio::ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return std::nullopt;
}

}  // namespace

std::string source_of(const asio::ip::address& peer) {
  if (const auto v4 = v4_of(peer)) return v4->to_string();
  return network_of(peer.to_v6(), 8);
}

std::string site_of(const asio::ip::address& peer) {
  if (const auto v4 = v4_of(peer)) {
    asio::ip::address_v4::bytes_type network = v4->to_bytes();
    network[3] = 0;
    return asio::ip::make_address_v4(network).to_string() + "/24";
  }
  return network_of(peer.to_v6(), 6);
}

}  // namespace ov::admission
