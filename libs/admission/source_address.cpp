#include "admission/source_address.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace ov::admission {

namespace {

/// The network of `address` (an asio::ip::address_v4 or address_v6) with its first `bytes`
/// bytes kept: "a.b.0.0/16", "a:b:c::/48" and such.
template <class Address>
std::string prefix(const Address& address, std::size_t bytes) {
  typename Address::bytes_type network = address.to_bytes();
  std::fill(network.begin() + static_cast<std::ptrdiff_t>(bytes), network.end(), 0);
  return Address(network).to_string() + "/" + std::to_string(bytes * 8);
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
  return prefix(peer.to_v6(), 8);
}

std::string site_of(const asio::ip::address& peer) {
  if (const auto v4 = v4_of(peer)) return prefix(*v4, 3);
  return prefix(peer.to_v6(), 6);
}

std::string network_of(const asio::ip::address& peer) {
  if (const auto v4 = v4_of(peer)) return prefix(*v4, 2);
  return prefix(peer.to_v6(), 4);
}

}  // namespace ov::admission
