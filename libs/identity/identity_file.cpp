/*
 * Holds an inter-process lock on host.json's folder and sends load, save and load-or-create
 * through it, each delegating to HostIdentity with the stored path. The lock lives in the object,
 * so every call made on one object runs under the same hold. read_or_create_identity reads without
 * the lock and locks only when the file is missing, then re-reads under the lock.
 */
#include "identity/identity_file.h"

#include <system_error>

#include <fmt/format.h>

#include "base/folders.h"
#include "platform/atomic_file.h"

namespace ov::identity {

Result<LockedIdentityFile> LockedIdentityFile::lock(const std::filesystem::path& path,
                                                    std::chrono::milliseconds limit) {
  // The first writer of a new machine finds no folder to lock yet; it holds credentials.
  if (auto made = make_folders(path.parent_path(), 0700); !made) {
    // make_folders reports the folder that failed and an OS error code, which the system category
    // turns into text.
    return std::unexpected(Error(fmt::format("cannot make {}: {}", made.error().folder.string(),
                                             std::system_category().message(made.error().error)),
                                 Fault::System));
  }
  // The lock is on the folder, not on host.json, so it can be held before the file exists.
  auto held = platform::FolderLock::acquire(path.parent_path(), limit);
  if (!held) return std::unexpected(std::move(held.error()));
  return LockedIdentityFile(std::move(*held), path);
}

Result<std::optional<HostIdentity>> LockedIdentityFile::load() const {
  return HostIdentity::load(path_);
}

Result<LoadedIdentity> LockedIdentityFile::load_or_create() const {
  return load_or_create_identity(path_);
}

Result<void> LockedIdentityFile::save(const HostIdentity& record) const {
  return record.save(path_);
}

// Serialises only to learn the byte count check_file_writable needs. A record that cannot be
// serialised fails here just as save would.
Result<void> LockedIdentityFile::check_save(const HostIdentity& record) const {
  auto text = record.to_json();
  if (!text) return std::unexpected(std::move(text.error()));
  return platform::check_file_writable(path_, text->size());
}

Result<LoadedIdentity> read_or_create_identity(const std::filesystem::path& path,
                                               std::chrono::milliseconds limit) {
  auto current = HostIdentity::load(path);
  if (!current) return std::unexpected(std::move(current.error()));
  // A present file is returned without locking and with no created code.
  if (*current) return LoadedIdentity{std::move(**current), std::nullopt};
  auto file = LockedIdentityFile::lock(path, limit);
  if (!file) return std::unexpected(std::move(file.error()));
  // load_or_create re-reads under the lock, so a file another writer created after the unlocked
  // read is returned rather than replaced.
  return file->load_or_create();
}

}  // namespace ov::identity
