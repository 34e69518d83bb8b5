#pragma once
// Loopback ports for tests: one that was free a moment ago, whether one is taken, and one held
// the way another program holds it.
// Header-only, for every test program (the library tests link no fixture library).

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <system_error>

namespace ov::testsupport {

/// A TCP port that was free a moment ago (bound to port 0 and released).
inline std::uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  return probe.local_endpoint().port();
}

/// The same for UDP.
inline std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  return probe.local_endpoint().port();
}

/// Whether something is bound to UDP `port` on this machine.
inline bool udp_port_bound(std::uint16_t port) {
  asio::io_context io;
  asio::ip::udp::socket probe(io, asio::ip::udp::v4());
  std::error_code ec;
  // The error code is the answer.
  (void)probe.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), port), ec);
  return ec == asio::error::address_in_use;
}

/// Whether something listens on TCP `port` on this machine (connections of the past, in
/// TIME_WAIT, do not count: listeners reuse addresses).
inline bool tcp_port_taken(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::v4());
  probe.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  std::error_code ec;
  // The error code is the answer.
  (void)probe.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port), ec);
  return ec == asio::error::address_in_use;
}

/// A TCP port held listening on every address that never accepts: a connection to it
/// completes and then hears nothing, and nobody else can listen there.
class HeldTcpPort {
 public:
  /// `port` 0: one the system chooses.
  explicit HeldTcpPort(std::uint16_t port = 0)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace ov::testsupport
