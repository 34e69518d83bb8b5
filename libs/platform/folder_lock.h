#pragma once
// An exclusive lock on a folder between processes (flock on the folder itself: no lock file
// is left behind). Two roads that change one file in the folder take it around each change,
// so that one road sees what the other did before it acts.

#include <chrono>
#include <filesystem>

#include "base/error.h"

namespace ov::platform {

class FolderLock {
 public:
  /// Waits up to `limit` for the lock on `folder`. Errors: the folder cannot be opened, or
  /// another holder kept the lock for the whole `limit` ("{folder} 被占用，等待超时").
  [[nodiscard]] static Result<FolderLock> acquire(const std::filesystem::path& folder,
                                                  std::chrono::milliseconds limit);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  /// Releases the lock.
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace ov::platform
