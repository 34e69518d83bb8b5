/*
 * Wraps AF_UNIX SOCK_SEQPACKET sockets: a listener at a path inside a folder private to this user,
 * client connections, socket pairs, and sending and receiving one message at a time. Every
 * descriptor is created close-on-exec and held by UniqueFd, which closes it on reset or
 * destruction. Blocking waits go through wait_readable, which polls against a steady-clock
 * deadline so that EINTR retries do not stretch the limit. Failures become Error values built from
 * errno by os_error, and the path and folder checks are marked Fault::Peer.
 */
#include "platform/service/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ov::platform {
namespace {

// Refuses an empty path and any path that does not fit in sun_path together with its terminating
// NUL; the copy includes that NUL.
[[nodiscard]] Result<sockaddr_un> local_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    return std::unexpected(Error(fmt::format("套接字路径过长：{}", text), Fault::Peer));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

/// Makes the socket's folder, or accepts an existing one only when it is private to us:
/// otherwise another user could swap the socket for one of their own.
[[nodiscard]] Result<void> private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // The ancestors are made best-effort with their error ignored; a real problem shows up in mkdir
  // or lstat below.
  if (!folder.parent_path().empty()) std::filesystem::create_directories(folder.parent_path(), ec);
  // EEXIST is accepted because the ownership and mode check below decides whether an existing
  // entry can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(fmt::format("mkdir {}", folder.string()), errno));
  }
  struct stat info {};
  // lstat, not stat, so a symlink in place of the folder fails the S_ISDIR test instead of being
  // followed.
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(os_error(fmt::format("stat {}", folder.string()), errno));
  }
  // Any group or other permission bit refuses the folder: 0700 passes, while 0750 or 0711 fail.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(
        Error(fmt::format("套接字目录不安全（须为本用户所有且权限 0700）：{}", folder.string()),
              Fault::Peer));
  }
  return {};
}

[[nodiscard]] Result<UniqueFd> new_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error("socket", errno));
  return fd;
}

/// Waits until `fd` is readable; false when `limit` passed first.
[[nodiscard]] Result<bool> wait_readable(int fd, std::optional<std::chrono::milliseconds> limit) {
  pollfd entry{fd, POLLIN, 0};
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                              : std::chrono::steady_clock::time_point::max();
  for (;;) {
    // Without a limit, poll waits indefinitely (-1). With a limit, the remaining time is
    // recomputed on each pass and clamped at 0. For example, a 500 ms limit interrupted after 200
    // ms waits about 300 ms on the next poll.
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    // A hang-up or error also makes poll return a positive count, so the caller's following read
    // reports it.
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::unexpected(os_error("poll", errno));
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Closes the descriptor held now, if any, before taking the new one; reset() with no argument only
// closes.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Gives the strerror text followed by the number, for example code 2 gives "No such file or
// directory (os error 2)".
std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

Error os_error(std::string_view what, int code) {
  return Error(fmt::format("{}: {}", what, os_error_text(code)));
}

Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  // SO_PEERCRED reports the credentials the peer had when it connected or created the pair.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return std::unexpected(os_error("SO_PEERCRED", errno));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Result<LocalListener> LocalListener::listen(const std::filesystem::path& path) {
  // The folder is checked first, so nothing is unlinked or bound in a folder another user
  // controls.
  if (auto folder = private_folder(path.parent_path()); !folder) {
    return std::unexpected(std::move(folder.error()));
  }
  auto address = local_address(path);
  if (!address) return std::unexpected(std::move(address.error()));
  auto fd = new_socket();
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The folder is ours alone, so whatever holds the name is a stale socket of our own.
  ::unlink(path.c_str());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return std::unexpected(os_error(fmt::format("bind {}", path.string()), errno));
  }
  ::chmod(path.c_str(), 0600);
  // Queues up to 8 pending connections before accept takes them.
  if (::listen(fd->get(), 8) != 0) return std::unexpected(os_error("listen", errno));
  return LocalListener(std::move(*fd), path);
}

LocalListener::~LocalListener() {
  // Only a listener that still holds its descriptor unlinks the path, so a moved-from listener
  // leaves the socket file alone.
  if (fd_) ::unlink(path_.c_str());
}

Result<UniqueFd> LocalListener::accept() const {
  for (;;) {
    // EINTR and ECONNABORTED (a client that left before it was accepted) retry; any other error
    // returns.
    UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) return client;
    if (errno != EINTR && errno != ECONNABORTED) return std::unexpected(os_error("accept", errno));
  }
}

Result<std::optional<UniqueFd>> LocalListener::accept_for(std::chrono::milliseconds limit) const {
  auto ready = wait_readable(fd_.get(), limit);
  if (!ready) return std::unexpected(std::move(ready.error()));
  // Running out of time is a success with no client here, whereas receive_message reports it as an
  // error.
  if (!*ready) return std::optional<UniqueFd>();
  auto client = accept();
  if (!client) return std::unexpected(std::move(client.error()));
  return std::optional<UniqueFd>(std::move(*client));
}

Result<UniqueFd> connect_local(const std::filesystem::path& path) {
  auto address = local_address(path);
  if (!address) return std::unexpected(std::move(address.error()));
  auto fd = new_socket();
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return std::unexpected(os_error(fmt::format("connect {}", path.string()), errno));
  }
  return std::move(*fd);
}

Result<std::pair<UniqueFd, UniqueFd>> local_socket_pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(os_error("socketpair", errno));
  }
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

Result<void> send_message(int fd, std::string_view message) {
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE. A send that transfers
    // only part of the message is reported as EMSGSIZE.
    const ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(message.size())) return {};
    if (sent < 0 && errno == EINTR) continue;
    return std::unexpected(os_error("send", sent < 0 ? errno : EMSGSIZE));
  }
}

bool peer_has_closed(int fd) {
  // A zero timeout only inspects the current state. POLLRDHUP also catches a peer that shut down
  // its sending side while staying connected.
  pollfd watched{fd, POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (watched.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

Result<Received> receive_message(int fd, std::size_t max_size,
                                 std::optional<std::chrono::milliseconds> limit) {
  auto ready = wait_readable(fd, limit);
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (!*ready) return std::unexpected(Error("deadline has elapsed"));
  // The buffer is exactly max_size, so recvmsg sets MSG_TRUNC for a longer message and discards
  // the rest. For example, a 100-byte message with max_size 64 gives the size error, and the
  // message is gone.
  std::vector<char> buffer(max_size);
  iovec part{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  ssize_t got = -1;
  do {
    got = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // A reset connection counts as the peer ending, just like the zero-byte read below.
    if (errno == ECONNRESET) return Received{{}, true};
    return std::unexpected(os_error("recv", errno));
  }
  if ((header.msg_flags & MSG_TRUNC) != 0) {
    return std::unexpected(Error(fmt::format("消息超过 {} 字节", max_size), Fault::Peer));
  }
  // On a SEQPACKET socket a zero-byte read marks the end of the stream.
  if (got == 0) return Received{{}, true};
  return Received{std::string(buffer.data(), static_cast<std::size_t>(got)), false};
}

}  // namespace ov::platform
