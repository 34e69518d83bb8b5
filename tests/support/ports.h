#pragma once
// Loopback ports for tests: one that was free a moment ago, whether one is taken, and one held
// the way another program holds it.
// Header-only, for every test program (the library tests link no fixture library).

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <fstream>
#include <random>
#include <system_error>

namespace ov::testsupport {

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

namespace detail {

/// The lowest port the system hands out as the source port of outgoing connections.
inline unsigned ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return range >> low && low <= 65535 ? low : 32768;
}

/// A port below the system's ephemeral range that `bindable(port)` finds free, tried in an
/// order of this process's own; `fallback()` when the range leaves no room below it. A port
/// the system chose (port 0) comes from the ephemeral range, where any test's outgoing
/// connection may take it as its source port before the program under test listens there.
template <class Bindable, class Fallback>
std::uint16_t free_port_below_ephemeral(Bindable bindable, Fallback fallback) {
  constexpr unsigned kLowest = 10000;
  const unsigned below = ephemeral_low();
  if (below <= kLowest + 1000) return fallback();
  std::mt19937 order(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<unsigned> pick(kLowest, below - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(order));
    if (bindable(port)) return port;
  }
  return fallback();
}

}  // namespace detail

/// A TCP port that was free a moment ago, outside the range of outgoing connections' ports.
inline std::uint16_t free_tcp_port() {
  return detail::free_port_below_ephemeral(
      [](std::uint16_t port) { return !tcp_port_taken(port); },
      [] {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
        return probe.local_endpoint().port();
      });
}

/// The same for UDP.
inline std::uint16_t free_udp_port() {
  return detail::free_port_below_ephemeral(
      [](std::uint16_t port) { return !udp_port_bound(port); },
      [] {
        asio::io_context io;
        asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        return probe.local_endpoint().port();
      });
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
