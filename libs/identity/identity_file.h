#pragma once
// host.json with its folder locked between processes. Every road that reads the record,
// changes it and writes it back (a host replacing its spent temporary code, `host passwd`,
// the access-code socket, the application's identity commands, a host start that sets a
// code) holds one of these from its read to its rename: without it, a copy read before
// another process's change would be written over that change and bring back a revoked code.

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "identity/host_identity.h"
#include "platform/folder_lock.h"

namespace ov::identity {

/// How long a writer waits for another to finish with host.json.
inline constexpr std::chrono::milliseconds kIdentityLockLimit{10000};

class LockedIdentityFile {
 public:
  /// Makes the folder of `path` when missing (0700) and waits up to `limit` for its lock,
  /// which this object holds until it goes. Errors: the folder cannot be made, or
  /// FolderLock's (another writer kept it for the whole `limit`: nothing may be written).
  [[nodiscard]] static Result<LockedIdentityFile> lock(
      const std::filesystem::path& path, std::chrono::milliseconds limit = kIdentityLockLimit);

  const std::filesystem::path& path() const { return path_; }
  /// HostIdentity::load of the file.
  [[nodiscard]] Result<std::optional<HostIdentity>> load() const;
  /// load_or_create_identity of the file.
  [[nodiscard]] Result<LoadedIdentity> load_or_create() const;
  /// HostIdentity::save of `record` to the file.
  [[nodiscard]] Result<void> save(const HostIdentity& record) const;
  /// Whether save(`record`) could write the file now, without changing anything
  /// (platform::check_file_writable); its error when it could not.
  [[nodiscard]] Result<void> check_save(const HostIdentity& record) const;

 private:
  LockedIdentityFile(platform::FolderLock lock, std::filesystem::path path)
      : lock_(std::move(lock)), path_(std::move(path)) {}

  platform::FolderLock lock_;
  std::filesystem::path path_;
};

/// host.json for a start that only needs it to exist (the host inside the desktop
/// application): read without the lock when it is there, since every writer replaces it
/// whole; only a missing file is created under the lock, waited for up to `limit` (or read,
/// when another writer created it meanwhile). Errors: those of load, lock and save.
[[nodiscard]] Result<LoadedIdentity> read_or_create_identity(
    const std::filesystem::path& path, std::chrono::milliseconds limit = kIdentityLockLimit);

}  // namespace ov::identity
