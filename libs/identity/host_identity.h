#pragma once
// The host's identity record (host.json): device number, adapter fingerprint,
// long-lived and temporary access codes with their credential keys, credential
// epoch and time stamps. Change operations return copies; only `save` writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace ov::identity {

struct GeneratedIdentity;
struct TempCodeChange;

/// The fields in file order; the file's keys are these names.
struct HostIdentity {
  std::uint32_t device_id = 0;
  std::string mac_fp;        ///< 64 lower-case hex digits
  std::string mac_short;     ///< first 3 bytes of the fingerprint, upper-case hex
  std::string device_token;  ///< hex of sha256(access code)
  std::optional<std::string> access_code;
  std::optional<std::string> temp_access_code;
  std::optional<std::string> temp_token;
  std::optional<std::int64_t> temp_expires_at;  ///< Unix seconds; absent = never expires
  bool temp_one_shot = true;
  std::uint32_t cred_epoch = 1;
  bool mac_soft = false;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const HostIdentity&, const HostIdentity&) = default;

  /// Reads the record at `path`. nullopt when the file does not exist. Errors: a file
  /// that another user owns or may write, or that sits in a folder another user may write
  /// without the sticky bit (platform::check_private_file, Fault::Peer); the read failure
  /// (Fault::System), text that is not UTF-8 (Fault::Peer), and the errors of `parse`.
  [[nodiscard]] static Result<std::optional<HostIdentity>> load(const std::filesystem::path& path);

  /// Parses and validates host.json text; `path` only appears in messages. Keys in
  /// any order, unknown keys ignored, null = absent for the four optional fields,
  /// `temp_one_shot` absent = true. Errors (Fault::Peer): "host.json 解析失败（{path}）：{why}"
  /// for bad JSON, a duplicate key, a missing required key, a wrong type, an
  /// out-of-range integer or trailing text; then, in this order,
  /// "host.json 中 device_id 不能为 0", "device_token 应为 64 hex", "mac_fp 应为 64 hex".
  [[nodiscard]] static Result<HostIdentity> parse(std::string_view text,
                                                  const std::filesystem::path& path);

  /// The file form: 2-space indented JSON, keys in field order, absent optional
  /// fields left out, no final newline. Errors (Fault::Peer) when a text field is
  /// not UTF-8.
  [[nodiscard]] Result<std::string> to_json() const;

  /// Writes the file form to `path` (mode 0600) through a unique temporary file,
  /// fsync and rename, creating missing folders. Errors: serialising or writing. A change of
  /// the file on disk goes through LockedIdentityFile (identity_file.h), which calls this.
  [[nodiscard]] Result<void> save(const std::filesystem::path& path) const;

  /// A new record: the given device number (else a random non-zero one), the given
  /// access code (else a generated one), the primary adapter's fingerprint (else
  /// random bytes with `mac_soft`), epoch 1, no temporary code.
  static GeneratedIdentity generate(std::optional<std::uint32_t> device_id = std::nullopt,
                                    std::optional<std::string> access_code = std::nullopt);

  /// A copy with `code` as the long-lived code: new token, epoch + 1 (saturating at
  /// 4294967295), `updated_at` now. The code's form is not checked.
  HostIdentity with_access_code(std::string_view code) const;

  /// A copy with a temporary code (`code`, else a generated one) that expires after
  /// `lifetime_seconds` (none: 7200; 0: never), one-shot as `one_shot` says;
  /// `updated_at` now. Returns the copy and the code in clear.
  TempCodeChange with_temp_code(std::optional<std::string> code,
                                std::optional<std::uint64_t> lifetime_seconds, bool one_shot) const;

  /// The 32 bytes `device_token` spells. Errors (Fault::Peer): "hex 串长度必须为偶数",
  /// "非法 hex 字符", "device_token 长度非法（应 64 hex = 32B）".
  [[nodiscard]] Result<Bytes32> device_key() const;

  /// The temporary credential key while the temporary code is live at the current
  /// time; none when there is no code, the token is not 64 valid hex digits, or it expired.
  std::optional<Bytes32> active_temp_key() const;
  /// The same at Unix time `now` (live while `now` < `temp_expires_at`).
  std::optional<Bytes32> active_temp_key_at(std::int64_t now) const;

  /// "{device_id}-{mac_short}", e.g. "42-1A2B3C".
  std::string display_id() const;
};

struct GeneratedIdentity {
  HostIdentity identity;
  std::string access_code;  ///< the long-lived code in clear
};

struct TempCodeChange {
  HostIdentity identity;
  std::string temp_code;  ///< the temporary code in clear
};

struct LoadedIdentity {
  HostIdentity identity;
  /// The long-lived code in clear when the record was just created (for a one-time
  /// notice); none for a record read from the file.
  std::optional<std::string> created_code;
};

/// The ProgramData known folder (platform::known_folder) joined with "ovalink".
std::filesystem::path identity_dir();
/// identity_dir()/host.json.
std::filesystem::path default_identity_path();

/// Loads `path`; when it does not exist, generates a record, saves it and returns it
/// with its code. When another caller creates the file at the same time, its record is
/// the one returned (read from the file, no code): every caller ends with the identity on
/// disk. Errors: those of `load` and of `save` (then nothing is returned).
[[nodiscard]] Result<LoadedIdentity> load_or_create_identity(const std::filesystem::path& path);

}  // namespace ov::identity
