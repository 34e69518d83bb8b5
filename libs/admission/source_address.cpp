#include "admission/source_address.h"

namespace ov::admission {

std::string source_of(const asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_string();
  const asio::ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type network = v6.to_bytes();
  std::fill(network.begin() + 8, network.end(), 0);
  return asio::ip::make_address_v6(network).to_string() + "/64";
}

}  // namespace ov::admission
