#pragma once
// Local message sockets (AF_UNIX, SOCK_SEQPACKET): message boundaries are kept, a message
// longer than the reader's buffer is detected instead of split, and each end can learn who
// holds the other (SO_PEERCRED). The host's access-code socket and the service starter's
// control sockets are built on it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::platform {

/// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// The text of the calling thread's errno `code`: "{message} (os error {code})".
std::string os_error_text(int code);
/// An error made from errno `code`, after `what` ("connect: …").
Error os_error(std::string_view what, int code);

/// Who holds the other end of a connected local socket.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

/// The credentials of the peer of `fd`. Errors: not a connected local socket.
[[nodiscard]] Result<PeerCredentials> peer_credentials(int fd);

/// A listening socket at a fixed path, bound once and accepted from for as long as it lives;
/// the path is unlinked when it is dropped.
class LocalListener {
 public:
  /// Makes `path`'s folder (0700, owned by this user: an existing folder that another user
  /// owns or others may enter is refused), removes a stale socket there and listens.
  /// Errors: the folder is not private, or the socket cannot be made.
  [[nodiscard]] static Result<LocalListener> listen(const std::filesystem::path& path);

  /// The next client; waits for one. Errors: accept failed.
  [[nodiscard]] Result<UniqueFd> accept() const;
  /// The next client within `limit`; nullopt when none came.
  [[nodiscard]] Result<std::optional<UniqueFd>> accept_for(std::chrono::milliseconds limit) const;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  LocalListener(LocalListener&&) = default;
  LocalListener& operator=(LocalListener&&) = default;
  ~LocalListener();

 private:
  LocalListener(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

/// Connects to the listener at `path` without waiting for it. Errors: absent, refused.
[[nodiscard]] Result<UniqueFd> connect_local(const std::filesystem::path& path);

/// A connected pair (for a parent and the child it starts); both ends close-on-exec.
[[nodiscard]] Result<std::pair<UniqueFd, UniqueFd>> local_socket_pair();

/// Sends `message` as one message. Errors: the peer is gone, the send failed.
[[nodiscard]] Result<void> send_message(int fd, std::string_view message);

/// Whether the peer of the connected socket `fd` has closed its end (or shut down its
/// sending side), looked at without waiting.
bool peer_has_closed(int fd);

/// What a receive gave.
struct Received {
  /// The message; empty at the end of the stream.
  std::string text;
  /// The peer closed its end (no message).
  bool ended = false;
};

/// Receives one message of at most `max_size` bytes within `limit` (none: wait as long as
/// it takes). Errors: "消息超过 {max_size} 字节" for a longer one (it is consumed),
/// "deadline has elapsed" when nothing came in time, and failed reads.
[[nodiscard]] Result<Received> receive_message(
    int fd, std::size_t max_size, std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace ov::platform
