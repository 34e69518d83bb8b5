#pragma once
// The saved session tokens of the controlling side (sessions.json): one token per device,
// granted by a host after an access-code login, with which a later connection needs no
// code. A plain value: load reads the whole file, put and remove change the value, save
// writes the whole value back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "controller/store/sessions_json.h"
#include "crypto/secret.h"

namespace ov::controller {

class SessionStore {
 public:
  /// An empty store without a file; save() does nothing for it.
  SessionStore() = default;
  /// An empty store for `path` (nothing is read or written).
  explicit SessionStore(std::filesystem::path path);

  /// Reads `path`. A missing file (or folder) gives an empty store for that path. Errors:
  /// any other read failure, the system's text (Fault::System); text that is not a session
  /// file, "sessions.json 解析失败（{path}）：{reason at line L column C}" (Fault::Peer).
  [[nodiscard]] static Result<SessionStore> load(const std::filesystem::path& path);

  /// Inserts or replaces the device's entry: the token as 64 lower-case hex digits,
  /// `mac_short`, and the current time at +08:00. Writes nothing to disk.
  void put(std::uint32_t device_id, crypto::View32 token, std::optional<std::string> mac_short);
  /// The same with the time given as Unix seconds (negative counts as 1970).
  void put_at(std::uint32_t device_id, crypto::View32 token, std::optional<std::string> mac_short,
              std::int64_t unix_seconds);
  /// Deletes the device's entry when there is one.
  void remove(std::uint32_t device_id);
  /// Copies of every entry in ascending device id order.
  std::vector<std::pair<std::uint32_t, SessionEntry>> list() const;
  /// The device's entry, or nullptr.
  const SessionEntry* find(std::uint32_t device_id) const;

  /// Writes the whole store to its path (mode 0600, through a unique temporary sibling,
  /// fsync, rename), creating missing folders; without a path it does nothing. Errors: the
  /// failing step's system error; the old file stays intact.
  [[nodiscard]] Result<void> save() const;

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const SessionEntries& entries() const { return entries_; }

 private:
  std::optional<std::filesystem::path> path_;
  SessionEntries entries_;
};

/// ov-controller/sessions.json in the APPDATA known folder (platform::known_folder).
std::filesystem::path default_sessions_path();

}  // namespace ov::controller
