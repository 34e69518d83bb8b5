/*
 * TcpProxy listens on a loopback port. For each client it accepts, it connects to the target port
 * and starts two threads, each copying bytes one way, and counts the bytes sent toward clients.
 * cut() shuts every descriptor down so blocked accept and recv calls return. The destructor cuts,
 * joins the acceptor and every pump thread, then closes the descriptors. mutex_ guards sockets_
 * and threads_, which the acceptor thread shares with cut and the destructor.
 */
#include "tests/support/tcp_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>

#include "tests/support/loopback_relay.h"
#include "tests/support/peer_flood.h"

namespace ov::testsupport {

TcpProxy::TcpProxy(std::uint16_t target_port) : target_port_(target_port) {
  const LoopbackListener listener = listen_loopback(16);
  listener_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
  cut();
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The acceptor is already joined, so no thread is added any more; the threads are swapped out
    // under the lock and joined outside it.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  for (const int fd : sockets_) ::close(fd);
}

void TcpProxy::cut() {
  // exchange lets only the first call act, so the destructor's cut after a test's own cut does
  // nothing.
  if (cut_.exchange(true)) return;
  // shutdown wakes the threads blocked on these descriptors; they are closed at the end.
  ::shutdown(listener_, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

void TcpProxy::accept_loop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0 || cut_.load()) {
      if (client >= 0) ::close(client);
      break;
    }
    const int server = connect_loopback(target_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    set_no_delay(client);
    set_no_delay(server);
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    // A cut that ran between accept and push_back missed these two sockets, so this check under
    // the lock shuts them itself.
    if (cut_.load()) {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    }
    threads_.emplace_back([this, client, server] { pump(client, server, false); });
    threads_.emplace_back([this, client, server] { pump(server, client, true); });
  }
}

void TcpProxy::pump(int from, int to, bool to_client) {
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    // After a cut, even data already received is not forwarded.
    if (n <= 0 || cut_.load()) break;
    if (!write_all(to, std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) break;
    if (to_client) to_clients_.fetch_add(static_cast<std::uint64_t>(n));
  }
  // The other direction ends too: a broken half is a broken connection.
  ::shutdown(to, SHUT_RDWR);
  ::shutdown(from, SHUT_RDWR);
}

}  // namespace ov::testsupport
