/*
 * Converts between Asio TCP endpoints and SocketAddress by copying the raw address bytes and the
 * port. The family field decides which width is used: 4 bytes for IPv4 and 16 for IPv6.
 */
#include "host/direct/tcp_address.h"

#include <algorithm>

namespace ov::host {

SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint) {
  SocketAddress out;
  out.port = endpoint.port();
  const auto address = endpoint.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    out.family = SocketAddress::Family::V6;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  }
  return out;
}

asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& address) {
  if (address.family == SocketAddress::Family::V4) {
    asio::ip::address_v4::bytes_type bytes{};
    // For IPv4, only the first four stored bytes are read. Any bytes after them in the
    // SocketAddress are ignored.
    std::copy_n(address.address.begin(), bytes.size(), bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(address.address.begin(), bytes.size(), bytes.begin());
  return {asio::ip::address_v6(bytes), address.port};
}

}  // namespace ov::host
