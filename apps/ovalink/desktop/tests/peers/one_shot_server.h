#pragma once
// A loopback TCP server for the peer-list tests, on a thread of its own: accepts one
// connection, reads what comes, answers the bytes it was given (or stays silent), and keeps
// the connection until the peer closes it or the server is dropped.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/bytes.h"

namespace ov::desktop::testing {

class OneShotServer {
 public:
  explicit OneShotServer(std::optional<Bytes> reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("server");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      peer_ = peer;
      std::uint8_t request[64];
      (void)::recv(peer, request, sizeof request, 0);
      if (reply) (void)::send(peer, reply->data(), reply->size(), MSG_NOSIGNAL);
      std::uint8_t rest[16];
      while (::recv(peer, rest, sizeof rest, 0) > 0) {
      }
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);                                    // wakes a waiting accept
    if (int peer = peer_; peer >= 0) ::shutdown(peer, SHUT_RDWR);  // and a waiting recv
    ::close(fd_);
    thread_.join();
    if (int peer = peer_; peer >= 0) ::close(peer);  // closed only here: the number stays ours
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> peer_{-1};
  std::thread thread_;
};

}  // namespace ov::desktop::testing
