#pragma once
// The connections an attacker on the network can open to a host's direct listener, on
// loopback: idle ones, ones that send a frame header announcing 4 MiB and then nothing, and
// ones that send random bytes, from a few machines (loopback addresses 127.0.2.x, never the
// controller's 127.0.0.1, since a listener holds one address to its share of connections in
// their handshake). Header-only, for the tests and the benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ov::testsupport {

/// A socket connected to 127.0.0.1:`port` (blocking) from the loopback address `source`
/// (the system's choice when null), or -1.
inline int connect_loopback(std::uint16_t port, const char* source = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// A socket connected to [::1]:`port` (blocking) from `source`, an IPv6 address this machine
/// may bind (one of its own, or any where net.ipv6.ip_nonlocal_bind=1 and a local route
/// cover it), or -1.
inline int connect_loopback_v6(std::uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_addr = in6addr_loopback;
  if (::inet_pton(AF_INET6, source, &from.sin6_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Sockets closed together when dropped.
class Sockets {
 public:
  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() { close_all(); }
  void add(int fd) { fds_.push_back(fd); }
  std::size_t size() const { return fds_.size(); }
  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

/// The address of the `i`th connection of a flood from `sources` machines: 127.0.2.1 …
inline std::string flood_source(int i, int sources) {
  return "127.0.2." + std::to_string(1 + i % sources);
}

struct PeerFlood {
  int idle = 0;
  int header_only = 0;
  int random = 0;
  /// The machines it comes from, each connection from the next in turn.
  int sources = 24;
  constexpr int total() const { return idle + header_only + random; }
};

/// Opens the connections of `flood` to 127.0.0.1:`port` into `into`, all at once: the idle
/// ones first, then the header-only ones, then those sending 4 KiB of random bytes (the
/// same bytes every time). Returns the number opened: less than flood.total() when a
/// connect failed.
inline int open_flood(std::uint16_t port, PeerFlood flood, Sockets& into) {
  std::mt19937 random(11);
  // A header announcing 4 MiB, then nothing.
  const std::uint8_t header_only[] = {0x56, 0x4F, 1, 32, 0x00, 0x00, 0x40, 0x00};
  std::vector<std::uint8_t> noise(4096);
  for (int i = 0; i < flood.total(); ++i) {
    const int fd = connect_loopback(port, flood_source(i, flood.sources).c_str());
    if (fd < 0) return i;
    into.add(fd);
    if (i >= flood.idle + flood.header_only) {
      for (auto& b : noise) b = static_cast<std::uint8_t>(random());
      (void)::send(fd, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else if (i >= flood.idle) {
      (void)::send(fd, header_only, sizeof header_only, MSG_NOSIGNAL);
    }
  }
  return flood.total();
}

}  // namespace ov::testsupport
