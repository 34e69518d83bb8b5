/*
 * One thread per relay accepts a program's connection, opens its own connection to the host and
 * runs carry() until either side ends or stop_ is set. Only after that does it accept the next
 * connection, so connections are served one after another.
 */
#include "tests/support/loopback_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "tests/support/peer_flood.h"

namespace ov::testsupport {

LoopbackListener listen_loopback(int backlog) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = 0;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  // Port 0 is bound and getsockname reads back the system's choice. The socket is closed before
  // the throw, so a failure leaves no descriptor open.
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
      ::listen(listener.fd, backlog) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    if (listener.fd >= 0) ::close(listener.fd);
    throw std::runtime_error("loopback listener");
  }
  listener.port = ntohs(at.sin_port);
  return listener;
}

void set_no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// send may take only part of the span, so the rest is sent again from where it stopped. A return
// of 0 or an error gives false.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

LoopbackRelay::LoopbackRelay(std::uint16_t host_port, Connection connection)
    : host_port_(host_port), connection_(std::move(connection)), listener_(listen_loopback(1)) {
  thread_ = std::thread([this] { run(); });
}

LoopbackRelay::~LoopbackRelay() {
  stop_.store(true);
  thread_.join();
  ::close(listener_.fd);
}

void LoopbackRelay::run() {
  pollfd wait{listener_.fd, POLLIN, 0};
  while (!stop_.load()) {
    // The 50 ms poll timeout bounds how long stop_ takes to be noticed, because a blocking accept
    // would not return on its own.
    if (::poll(&wait, 1, 50) != 1) continue;
    const int program = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (program < 0) continue;
    // When the host cannot be reached, the program's connection is closed straight away.
    const int host = connect_loopback(host_port_);
    if (host >= 0) {
      set_no_delay(program);
      set_no_delay(host);
      carry(program, host);
      ::close(host);
    }
    ::close(program);
  }
}

void LoopbackRelay::carry(int program, int host) {
  // Each connection gets a fresh FromHost, so state kept by one never reaches the next.
  const FromHost from_host = connection_();
  std::vector<std::uint8_t> buffer(1 << 20);
  pollfd ends[2] = {{program, POLLIN, 0}, {host, POLLIN, 0}};
  while (!stop_.load()) {
    if (::poll(ends, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, and its 0 or -1 return ends the connection.
      if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(ends[i].fd, buffer.data(), buffer.size());
      if (got <= 0) return;
      const std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(got));
      // Index 0 is the program, whose bytes go to the host whole. The host's bytes go to
      // from_host, which decides when the program gets them.
      if (!(i == 0 ? write_all(host, bytes) : from_host(bytes, program))) return;
    }
  }
}

}  // namespace ov::testsupport
