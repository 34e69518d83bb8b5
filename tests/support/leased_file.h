#pragma once
// A file held under a write lease, as a file-sharing server holds one that a client keeps
// open: an open of it that must not wait fails with EWOULDBLOCK, even for root. Tests use it
// to make a regular file that cannot be opened. Header-only.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace ov::testsupport {

class LeasedFile {
 public:
  /// Takes the lease on `path` (no other descriptor of the file may be open); ok() says
  /// whether it was granted.
  explicit LeasedFile(const std::filesystem::path& path)
      : previous_(std::signal(SIGIO, SIG_IGN)), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    ok_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
  }
  ~LeasedFile() {
    if (fd_ >= 0) ::close(fd_);
    std::signal(SIGIO, previous_);  // the lease's break notice comes as SIGIO
  }
  LeasedFile(const LeasedFile&) = delete;
  LeasedFile& operator=(const LeasedFile&) = delete;

  bool ok() const { return ok_; }

 private:
  void (*previous_)(int);
  int fd_;
  bool ok_ = false;
};

}  // namespace ov::testsupport
