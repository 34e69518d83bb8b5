#pragma once
// A loopback relay between the desktop program and a host that notes when bytes from the
// host reach the program: the instant a change's Video message arrives, without looking into
// the sealed messages. On a still screen the first large read after a change is its
// picture; the host's Stats are far smaller.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace ov::bench {

class ArrivalRelay {
 public:
  explicit ArrivalRelay(std::uint16_t host_port) : host_port_(host_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("relay listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ArrivalRelay(const ArrivalRelay&) = delete;
  ArrivalRelay& operator=(const ArrivalRelay&) = delete;
  ~ArrivalRelay() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  using Instant = std::chrono::steady_clock::time_point;

  /// When the first read of at least kPictureBytes from the host came after `since`.
  std::optional<Instant> picture_after(Instant since) {
    const std::lock_guard lock(mutex_);
    auto it = std::partition_point(reads_.begin(), reads_.end(),
                                   [&](const auto& read) { return read.first <= since; });
    for (; it != reads_.end(); ++it) {
      if (it->second >= kPictureBytes) return it->first;
    }
    return std::nullopt;
  }

  /// When the last read of at least kPictureBytes from the host came before `until`.
  std::optional<Instant> picture_before(Instant until) {
    const std::lock_guard lock(mutex_);
    auto it = std::partition_point(reads_.begin(), reads_.end(),
                                   [&](const auto& read) { return read.first < until; });
    while (it != reads_.begin()) {
      --it;
      if (it->second >= kPictureBytes) return it->first;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kPictureBytes = 400;

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // One connection at a time, both directions in one poll loop.
  void run() {
    pollfd wait{listener_, POLLIN, 0};
    while (!stop_.load()) {
      if (::poll(&wait, 1, 50) != 1) continue;
      const int app = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (app < 0) continue;
      const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(host_port_);
      if (host >= 0 &&
          ::connect(host, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const int one = 1;
        ::setsockopt(app, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(host, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        carry(app, host);
      }
      if (host >= 0) ::close(host);
      ::close(app);
    }
  }

  void carry(int app, int host) {
    std::vector<std::uint8_t> buffer(1 << 20);
    pollfd ends[2] = {{app, POLLIN, 0}, {host, POLLIN, 0}};
    while (!stop_.load()) {
      if (::poll(ends, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(ends[i].fd, buffer.data(), buffer.size());
        if (got <= 0) return;
        if (i == 1) {
          const std::lock_guard lock(mutex_);
          reads_.emplace_back(std::chrono::steady_clock::now(), static_cast<std::size_t>(got));
        }
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t n =
              ::write(ends[1 - i].fd, buffer.data() + sent, static_cast<std::size_t>(got - sent));
          if (n <= 0) return;
          sent += n;
        }
      }
    }
  }

  std::uint16_t host_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<Instant, std::size_t>> reads_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace ov::bench
