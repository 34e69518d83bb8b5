#include "admission/source_address.h"

#include <algorithm>
#include <cstddef>

namespace ov::admission {

namespace {

/// The IPv6 network of `v6` with the first `bytes` bytes kept: "a:b:c::/{8 × bytes}".
std::string network_of(const asio::ip::address_v6& v6, std::size_t bytes) {
  asio::ip::address_v6::bytes_type network = v6.to_bytes();
  std::fill(network.begin() + static_cast<std::ptrdiff_t>(bytes), network.end(), 0);
  return asio::ip::make_address_v6(network).to_string() + "/" + std::to_string(bytes * 8);
}

}  // namespace

std::string source_of(const asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_string();
  const asio::ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  return network_of(v6, 8);
}

std::optional<std::string> site_of(const asio::ip::address& peer) {
  if (peer.is_v4() || peer.to_v6().is_v4_mapped()) return std::nullopt;
  return network_of(peer.to_v6(), 6);
}

}  // namespace ov::admission
