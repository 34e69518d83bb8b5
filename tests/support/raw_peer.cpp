#include "tests/support/raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace ov::testsupport {

RawPeer::RawPeer(std::uint16_t port) : RawPeer(port, nullptr) {}

RawPeer::RawPeer(std::uint16_t port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // errno is saved first because ::close may overwrite it before the exception is built.
  const auto fail = [this](const char* what) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(error, std::generic_category(), what);
  };
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // inet_pton returns 0 for text that is no dotted address and leaves errno alone, so EINVAL is
    // set by hand for fail to report.
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1) {
      errno = EINVAL;
      fail("source address");
    }
    // Binding before connect fixes only the source address; sin_port stays 0, so the system still
    // picks the source port.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) fail("bind");
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("connect");
  // TCP_NODELAY sends small frames at once instead of holding them back to coalesce; a failure
  // here is ignored.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawPeer::~RawPeer() { close(); }

std::unique_ptr<RawPeer> RawPeer::adopt(int fd) {
  // The private constructor leaves fd_ at -1; from here on the peer owns fd and its destructor
  // closes it.
  std::unique_ptr<RawPeer> peer(new RawPeer());
  peer->fd_ = fd;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return peer;
}

void RawPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawPeer::send_bytes(ByteView bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test process; partial sends loop on.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawPeer::read_exact(std::uint8_t* out, std::size_t len,
                         std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < len) {
    // The time left is recomputed on every round and truncated to milliseconds: with 300 ms left
    // after the header, poll waits at most 300 ms, and under 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd_, out + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means end of stream; the call then fails with the bytes got so far left in
    // out.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<protocol::Frame> RawPeer::read_frame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, protocol::kFrameHeaderLen> header{};
  if (!read_exact(header.data(), header.size(), deadline)) return std::nullopt;
  auto parsed = protocol::parse_header(header);
  // On a bad header the header bytes are already consumed, so the stream cannot be resynchronised
  // from here.
  if (!parsed) return std::nullopt;
  protocol::Frame frame{parsed->type, Bytes(parsed->payload_len)};
  // A zero-length payload skips the second read.
  if (!frame.payload.empty() && !read_exact(frame.payload.data(), frame.payload.size(), deadline)) {
    return std::nullopt;
  }
  return frame;
}

std::optional<Bytes> RawPeer::read_bytes(std::size_t count, std::chrono::milliseconds timeout) {
  Bytes out(count);
  if (!read_exact(out.data(), count, std::chrono::steady_clock::now() + timeout)) {
    return std::nullopt;
  }
  return out;
}

void RawPeer::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool RawPeer::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, 4096> sink{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd_, sink.data(), sink.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Both end of stream (0) and an error such as a reset (-1) count as the peer closing.
    if (n <= 0) return true;
  }
}

RawListener::RawListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Port 0 lets the system choose; getsockname then reads the chosen port back into `at`.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  // The || chain stops at the first failing call, whose errno is saved before close() runs.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    const int error = errno;
    close();
    throw std::system_error(error, std::generic_category(), "listen");
  }
  port_ = ntohs(at.sin_port);
}

RawListener::~RawListener() { close(); }

void RawListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<RawPeer> RawListener::accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // poll returns 0 on timeout and -1 on error, and both give nullptr; a negative timeout makes
  // poll wait without limit.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return RawPeer::adopt(fd);
}

}  // namespace ov::testsupport
