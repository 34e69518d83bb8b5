/*
 * Converts a SocketAddress into an Asio TCP endpoint with the same port.
 */
#include "host/gateway/gateway_endpoint.h"

#include <algorithm>

namespace ov::host {

asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& address) {
  if (address.family == SocketAddress::Family::V4) {
    asio::ip::address_v4::bytes_type bytes{};
    // V4 uses only the first 4 address bytes; any other family is read as 16 bytes of V6.
    std::copy_n(address.address.begin(), bytes.size(), bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(address.address.begin(), bytes.size(), bytes.begin());
  return {asio::ip::address_v6(bytes), address.port};
}

}  // namespace ov::host
