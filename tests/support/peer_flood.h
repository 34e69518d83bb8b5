#pragma once
// The connections an attacker on the network can open to a host's direct listener, on
// loopback: idle ones, ones that send a frame header announcing 4 MiB and then nothing, and
// ones that send random bytes. Header-only, for the tests and the benchmarks.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

namespace ov::testsupport {

/// A socket connected to 127.0.0.1:`port` (blocking), or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

struct PeerFlood {
  int idle = 0;
  int header_only = 0;
  int random = 0;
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
    const int fd = connect_loopback(port);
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
