/*
 * Takes an exclusive flock on the folder's own descriptor, polling with LOCK_NB every 10 ms until
 * it succeeds or the limit passes. The descriptor lives in the FolderLock, so the lock lasts as
 * long as the object and ends when it is destroyed.
 */
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace ov::platform {
namespace {

/// How often a held lock is tried again.
constexpr std::chrono::milliseconds kRetryPause{10};

Error folder_error(const std::filesystem::path& folder, int error) {
  return Error(
      fmt::format("cannot lock {}: {}", folder.string(), std::system_category().message(error)));
}

}  // namespace

Result<FolderLock> FolderLock::acquire(const std::filesystem::path& folder,
                                       std::chrono::milliseconds limit) {
  const std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(folder_error(at, errno));
  // Wrapping the descriptor before the loop lets every error return close it through the
  // destructor.
  FolderLock lock(fd);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) return std::unexpected(folder_error(at, error));
    // The deadline is checked only after a failed try, so a zero limit still tries once.
    if (std::chrono::steady_clock::now() >= until) {
      return std::unexpected(Error(fmt::format("{} 被占用，等待超时", at.string())));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Setting the moved-from object's descriptor to -1 keeps its destructor from closing it.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace ov::platform
