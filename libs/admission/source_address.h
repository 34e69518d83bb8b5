#pragma once
// The source a connection is counted under: its peer's address. An IPv6 peer is counted by
// its /64 network, which one subscriber usually holds whole, so that walking through the
// addresses of one network gives no more room than one address. Where the sources of one
// holder must share a bound, a peer is also counted by its site: the /48 that one
// organisation usually holds whole (up to 65,536 networks of /64), or the IPv4 /24 around
// its address, the smallest block networks route between them (256 addresses). Above the site,
// a peer's network is the block one provider usually holds: an IPv6 /32 (65,536 sites), an
// IPv4 /16 (256 sites), so that where one holder's sites must share a turn they can.

#include <asio/ip/address.hpp>

#include <string>

namespace ov::admission {

/// "a.b.c.d" for an IPv4 peer (also one mapped into IPv6), "a:b:c:d::/64" for an IPv6 one.
std::string source_of(const asio::ip::address& peer);

/// "a:b:c::/48" for an IPv6 peer, "a.b.c.0/24" for an IPv4 one (also one mapped into IPv6).
std::string site_of(const asio::ip::address& peer);

/// "a:b::/32" for an IPv6 peer, "a.b.0.0/16" for an IPv4 one (also one mapped into IPv6).
std::string network_of(const asio::ip::address& peer);

}  // namespace ov::admission
