#pragma once
// The source a connection is counted under: its peer's address. An IPv6 peer is counted by
// its /64 network, which one subscriber usually holds whole, so that walking through the
// addresses of one network gives no more room than one address.

#include <asio/ip/address.hpp>

#include <string>

namespace ov::admission {

/// "a.b.c.d" for an IPv4 peer (also one mapped into IPv6), "a:b:c:d::/64" for an IPv6 one.
std::string source_of(const asio::ip::address& peer);

}  // namespace ov::admission
