#pragma once
// A loopback relay between the program and a host that can make two of the host's pictures
// arrive close together, as a busy network or a late decode makes them arrive: once armed, it
// holds the next large frame from the host (a picture; its Stats are far smaller) and what
// follows it, until a second large frame has come; then it passes the first, waits `gap`,
// and passes the rest. Frames are only cut apart, never opened, and keep their order.
// Header-only, for the tests of the real program.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "protocol/frame.h"

namespace ov::desktop::testing {

class PairingRelay {
 public:
  /// Relays connections to 127.0.0.1:`host_port`, one at a time.
  PairingRelay(std::uint16_t host_port, std::chrono::milliseconds gap)
      : host_port_(host_port), gap_(gap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("relay listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  PairingRelay(const PairingRelay&) = delete;
  PairingRelay& operator=(const PairingRelay&) = delete;
  ~PairingRelay() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  /// Holds the next picture until the one after it has come.
  void arm() {
    const std::lock_guard lock(mutex_);
    armed_ = true;
  }
  /// Whether a picture is being held now.
  bool holding() {
    const std::lock_guard lock(mutex_);
    return holding_;
  }
  /// Pairs passed on so far.
  int pairs() {
    const std::lock_guard lock(mutex_);
    return pairs_;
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

  static bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
      const ssize_t n = ::write(fd, data + sent, size - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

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

  /// Passes whole frames from `from` to `app`; false when the connection is over.
  bool pass_frames(std::vector<std::uint8_t>& from, int app) {
    using protocol::kFrameHeaderLen;
    std::size_t used = 0;
    while (from.size() - used >= kFrameHeaderLen) {
      const auto header = protocol::parse_header(
          std::span<const std::uint8_t, kFrameHeaderLen>(from.data() + used, kFrameHeaderLen));
      if (!header) return false;
      const std::size_t size = kFrameHeaderLen + header->payload_len;
      if (from.size() - used < size) break;
      if (!pass_frame(
              std::vector<std::uint8_t>(from.begin() + static_cast<std::ptrdiff_t>(used),
                                        from.begin() + static_cast<std::ptrdiff_t>(used + size)),
              app)) {
        return false;
      }
      used += size;
    }
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
  }

  bool pass_frame(std::vector<std::uint8_t> frame, int app) {
    const bool picture = frame.size() >= kPictureBytes;
    std::unique_lock lock(mutex_);
    if (!holding_) {
      if (!(armed_ && picture)) {
        lock.unlock();
        return write_all(app, frame.data(), frame.size());
      }
      armed_ = false;
      holding_ = true;
      held_.push_back(std::move(frame));
      return true;
    }
    held_.push_back(std::move(frame));
    if (!picture) return true;
    // The second picture: the first goes now, the rest `gap` later, in their order.
    auto held = std::move(held_);
    held_.clear();
    holding_ = false;
    ++pairs_;
    lock.unlock();
    if (!write_all(app, held.front().data(), held.front().size())) return false;
    std::this_thread::sleep_for(gap_);
    for (std::size_t i = 1; i < held.size(); ++i) {
      if (!write_all(app, held[i].data(), held[i].size())) return false;
    }
    return true;
  }

  void carry(int app, int host) {
    std::vector<std::uint8_t> buffer(1 << 20);
    std::vector<std::uint8_t> from_host;
    pollfd ends[2] = {{app, POLLIN, 0}, {host, POLLIN, 0}};
    while (!stop_.load()) {
      if (::poll(ends, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(ends[i].fd, buffer.data(), buffer.size());
        if (got <= 0) return;
        if (i == 0) {
          if (!write_all(host, buffer.data(), static_cast<std::size_t>(got))) return;
          continue;
        }
        from_host.insert(from_host.end(), buffer.begin(), buffer.begin() + got);
        if (!pass_frames(from_host, app)) return;
      }
    }
  }

  std::uint16_t host_port_;
  std::chrono::milliseconds gap_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool armed_ = false;                           // guarded by mutex_
  bool holding_ = false;                         // guarded by mutex_
  int pairs_ = 0;                                // guarded by mutex_
  std::vector<std::vector<std::uint8_t>> held_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace ov::desktop::testing
