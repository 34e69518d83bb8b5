#pragma once
// The gateway's SQLite store: users with Argon2id password hashes, bearer tokens (kept as
// SHA-256 digests), device groups with per-user rights, every device that registered (with
// the digest of its credential key), session records and the audit trail. One connection
// behind one blocking mutex; every operation takes the lock once, prepares its statements
// afresh with bound parameters, and runs to completion on the calling thread. Argon2id work
// never holds the lock. The writes a server makes can also run many to a transaction
// (write_batch, StoreWrites), so that the disk syncs once for all of them. Log target
// `ov_store`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/secret.h"

namespace ov::gateway {

/// Who a sign-in or a bearer token names.
struct UserAuth {
  std::int64_t user_id = 0;
  /// "admin", "operator" or "viewer" as stored; the store gives it no meaning.
  std::string role;

  friend bool operator==(const UserAuth&, const UserAuth&) = default;
};

/// One row of `users` as `Store::list_users` shows it.
struct UserRow {
  std::int64_t user_id = 0;
  std::string name;
  std::string role;
  bool disabled = false;

  friend bool operator==(const UserRow&, const UserRow&) = default;
};

/// One group with the number of recorded devices in it (online or not).
struct GroupRow {
  std::int64_t group_id = 0;
  std::string name;
  std::int64_t device_count = 0;

  friend bool operator==(const GroupRow&, const GroupRow&) = default;
};

/// One right of a user: 1 watch, 2 full control.
struct GroupRight {
  std::int64_t group_id = 0;
  std::int64_t level = 0;

  friend bool operator==(const GroupRight&, const GroupRight&) = default;
};

/// What the store knows of a device's credential key.
enum class DeviceTokenCheck : std::uint8_t {
  Unrecorded,  ///< the device id never registered with this database
  Match,       ///< the key's digest is the one recorded at the first registration
  Mismatch,    ///< a digest is recorded and this key's is not it
};

/// One row of `sessions`; the four end values are absent until the session ended.
struct SessionRow {
  std::int64_t session_id = 0;
  std::int64_t user_id = 0;
  std::int64_t device_id = 0;
  std::string path;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<std::int64_t> bytes_up;
  std::optional<std::int64_t> bytes_down;
  std::optional<std::string> end_reason;

  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

/// One row of `audit_events`.
struct AuditRow {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string actor;
  std::string action;
  std::string detail;

  friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

/// The owner of a bearer token: who it names and, when it can be read, the user's name.
struct TokenOwner {
  UserAuth auth;
  std::optional<std::string> name;

  friend bool operator==(const TokenOwner&, const TokenOwner&) = default;
};

/// The store groups of some devices, with the name of every group.
struct DeviceGroups {
  /// Each asked device's group, in the order asked; absent for a device without a row.
  std::vector<std::optional<std::int64_t>> group_of;
  std::map<std::int64_t, std::string> names;
};

/// A user's right on a device: the device's group (1 when the store has no row for it) and
/// the user's level on that group (absent without a right).
struct DeviceRight {
  std::int64_t group_id = 1;
  std::optional<std::int64_t> level;
};

/// A device seen since its last-seen time was last written: when (Unix seconds), and the
/// name its latest registration gave, if one did.
struct SeenDevice {
  std::uint32_t device_id = 0;
  std::int64_t seen_at = 0;
  std::optional<std::string> name;
};

/// The devices whose last-seen rows record_seen could not write: how many, and the first
/// one's error.
struct SeenFailures {
  std::size_t count = 0;
  std::optional<Error> first;
};

class StoreWrites;

/// One job of a batch (Store::write_batch): runs its statements through `writes` and says
/// whether they stand; false rolls back its own statements, and only those.
using BatchJob = std::move_only_function<bool(const StoreWrites&)>;

/// Where the store reads the time: Unix seconds (a negative value is taken as 0). Tests
/// pass their own; the default is the system clock.
using UnixClock = std::function<std::int64_t()>;

/// Bearer tokens live this long after their issue (seven days).
inline constexpr std::int64_t kTokenLifetimeSeconds = 604800;
/// Bearer tokens a user keeps at once: a sign-in past them revokes the oldest.
inline constexpr std::int64_t kTokensPerUser = 16;

/// The handle to the gateway's database. Movable, not copyable; the server shares one
/// through a `std::shared_ptr`, an administrative subcommand owns its own. Every operation
/// is safe to call from any thread at any time: each takes the store's one lock.
class Store {
 public:
  /// Opens the database at `path` (created when missing, with mode 0600 and any missing
  /// folders 0700; a name beginning "file:" is an SQLite URI and is passed on unchanged),
  /// with a busy timeout of 5000 ms, `synchronous` FULL and foreign keys enforced, then
  /// runs the idempotent schema batch (seven tables, two indexes, group 1 "default").
  /// The file must be trusted as platform::check_private_file says (owner, mode, folder);
  /// a file that group or others may read is opened with a warning under `ov_store`.
  /// Errors: "打开数据库 {path} 失败" with the cause when the file cannot be opened or
  /// created or is not trusted; a database error unchanged when configuring or the schema
  /// batch fails.
  [[nodiscard]] static Result<Store> open(const std::string& path, UnixClock clock = {});

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Users, passwords and bearer tokens.

  /// Creates a user with an Argon2id hash of `password` (hashed before the lock is taken).
  /// Result: the new `user_id`. Errors: "角色必须是 admin / operator / viewer，收到 {role}"
  /// for any other role (nothing written); "口令哈希失败: {}" when hashing fails;
  /// "建用户失败（用户名可能重复）: {}" around the database error when the insert fails.
  [[nodiscard]] Result<std::int64_t> add_user(std::string_view name, std::string_view password,
                                              std::string_view role) const;

  /// Checks a sign-in. Result: the user and role on a match; absent for an unknown name, a
  /// disabled user or a wrong password, which the caller cannot tell apart: each of the
  /// three runs one Argon2id verification (the first two against a fixed dummy hash), so
  /// all take about the same time. Errors: "口令哈希损坏: {}" when the stored hash is not a
  /// PHC string; a database error (a NULL hash or role included).
  [[nodiscard]] Result<std::optional<UserAuth>> verify_login(std::string_view name,
                                                             std::string_view password) const;

  /// Issues a bearer token for `user_id` (not checked): 32 random bytes, of which only the
  /// SHA-256 digest is stored, valid for kTokenLifetimeSeconds from now. In the same
  /// transaction, every expired token (of any user) is deleted first, and of the user's
  /// tokens only the `keep` newest stay (the new one included): the oldest are revoked. So
  /// the table holds at most `keep` tokens a user. Result: the token. Errors: a database
  /// error, which leaves the table as it was.
  [[nodiscard]] Result<crypto::Secret32> issue_token(std::int64_t user_id,
                                                     std::int64_t keep = kTokensPerUser) const;

  /// Resolves a presented bearer token. Result: its owner while the token has not expired
  /// (expiry strictly later than now) and the owner exists and is enabled; absent
  /// otherwise. Errors: a database error.
  [[nodiscard]] Result<std::optional<UserAuth>> token_user(crypto::View32 token) const;

  /// token_user's owner with the user's name (absent when user_name would give none), read
  /// under one holding of the lock. Errors: token_user's.
  [[nodiscard]] Result<std::optional<TokenOwner>> token_owner(crypto::View32 token) const;

  /// The name of `user_id`; absent for an unknown id and on any database error.
  std::optional<std::string> user_name(std::int64_t user_id) const;

  /// Every user, ascending by id. Errors: a database error.
  [[nodiscard]] Result<std::vector<UserRow>> list_users() const;

  /// Disables (and then deletes every token of) or enables `user_id`; enabling leaves the
  /// tokens as they are. An unknown id changes nothing and succeeds. Errors: a database
  /// error (an update that completed stays).
  [[nodiscard]] Result<void> set_user_disabled(std::int64_t user_id, bool disabled) const;

  /// Replaces the password hash of `user_id`; its tokens stay valid (see revoke_tokens).
  /// An unknown id succeeds without effect. Errors: "口令哈希失败: {}"; a database error.
  [[nodiscard]] Result<void> set_password(std::int64_t user_id, std::string_view password) const;

  /// Deletes every token of `user_id`. Errors: a database error.
  [[nodiscard]] Result<void> revoke_tokens(std::int64_t user_id) const;

  // Groups and rights.

  /// The id of the group named exactly `name`, inserting it first when there is none (both
  /// under one holding of the lock). Errors: a database error.
  [[nodiscard]] Result<std::int64_t> ensure_group(std::string_view name) const;

  /// Every group with its device count, ascending by id. Errors: a database error.
  [[nodiscard]] Result<std::vector<GroupRow>> list_groups() const;

  /// Moves a recorded device into `group_id`. Errors: "设备 {id} 尚未注册过（先让它上线一次）"
  /// when no device row has the id; the database's foreign-key error for a group id that
  /// `groups` does not hold (the device keeps its group).
  [[nodiscard]] Result<void> set_device_group(std::uint32_t device_id, std::int64_t group_id) const;

  /// The group of a recorded device; absent when the device has no row. Errors: a database
  /// error (a NULL group included).
  [[nodiscard]] Result<std::optional<std::int64_t>> device_group(std::uint32_t device_id) const;

  /// The groups of `device_ids` (as device_group gives each) and the names of all groups,
  /// under one holding of the lock. Errors: a database error (a NULL group included).
  [[nodiscard]] Result<DeviceGroups> device_groups(std::span<const std::uint32_t> device_ids) const;

  /// device_group and group_level of the device's group, as a connection request reads them,
  /// under one holding of the lock. Errors: a database error of either read (a NULL group
  /// included), which is no "no right": the caller cannot tell.
  [[nodiscard]] Result<DeviceRight> device_right(std::int64_t user_id,
                                                 std::uint32_t device_id) const;

  /// Sets the user's level on a group, replacing an earlier one. Neither id is checked.
  /// Errors: "权限等级必须是 1（观察）或 2（完全控制）" for a level other than 1 or 2
  /// (nothing is touched); a database error.
  [[nodiscard]] Result<void> grant(std::int64_t user_id, std::int64_t group_id,
                                   std::int64_t level) const;

  /// Every right of `user_id`, in no particular order. Errors: a database error.
  [[nodiscard]] Result<std::vector<GroupRight>> user_groups(std::int64_t user_id) const;

  /// The user's level on the group; absent when there is no right. Errors: a database error.
  [[nodiscard]] Result<std::optional<std::int64_t>> group_level(std::int64_t user_id,
                                                                std::int64_t group_id) const;

  // Devices.

  /// Records a registration. A new device gets the group "default", `public_key`, the
  /// SHA-256 digest of `credential_key` and now as creation and last-seen time; a known
  /// one keeps all of those and gets the new name and last-seen time. Errors: a database
  /// error.
  [[nodiscard]] Result<void> upsert_device(std::uint32_t device_id, std::string_view name,
                                           crypto::View32 public_key,
                                           crypto::View32 credential_key) const;

  /// Compares the digest of `credential_key` with the recorded one (in constant time).
  /// Errors: a database error (a recorded digest that is not a blob included).
  [[nodiscard]] Result<DeviceTokenCheck> check_device_token(std::uint32_t device_id,
                                                            crypto::View32 credential_key) const;

  // Sessions and audit.

  /// Writes a session record started now. Errors: a database error, also when a row with
  /// this id exists (that row is never replaced).
  [[nodiscard]] Result<void> start_session(std::uint32_t session_id, std::int64_t user_id,
                                           std::uint32_t device_id, std::string_view path) const;

  /// Writes a session record started now under `first_id` or, when a row holds that id
  /// already, under the next id that none holds (past the largest u32 the search goes on from
  /// 1), all under one holding of the lock: no row is ever replaced. Result: the id written.
  /// Errors: "会话编号已用尽" when every u32 id above 0 is recorded; a database error.
  [[nodiscard]] Result<std::uint32_t> start_session_from(std::uint32_t first_id,
                                                         std::int64_t user_id,
                                                         std::uint32_t device_id,
                                                         std::string_view path) const;

  /// Completes a session record that is still open with now, the byte counts (saturated at
  /// the largest 64-bit signed value) and `end_reason`; an unknown id, or a record that has
  /// ended already (it keeps its end), succeeds without effect. Errors: a database error.
  [[nodiscard]] Result<void> end_session(std::uint32_t session_id, std::uint64_t bytes_up,
                                         std::uint64_t bytes_down,
                                         std::string_view end_reason) const;

  /// The largest session id recorded; absent while there is none. Errors: a database error.
  [[nodiscard]] Result<std::optional<std::int64_t>> last_session_id() const;

  /// Ends every session record still open (no end time) with now and `end_reason`, leaving
  /// its byte counts absent. Result: how many were ended. Errors: a database error.
  [[nodiscard]] Result<std::int64_t> end_open_sessions(std::string_view end_reason) const;

  /// At most `limit` session records, highest id first; a negative limit means all.
  /// Errors: a database error (the first row that cannot be read ends the list).
  [[nodiscard]] Result<std::vector<SessionRow>> recent_sessions(std::int64_t limit) const;

  /// Appends an audit event stamped now. Never fails: a failed insert is logged as a
  /// warning under `ov_store` (actor and action made printable) and dropped.
  void audit(std::string_view actor, std::string_view action, std::string_view detail) const;

  /// At most `limit` audit events, newest first; a negative limit means all. Errors: a
  /// database error.
  [[nodiscard]] Result<std::vector<AuditRow>> recent_audit(std::int64_t limit) const;

  // Batches.

  /// Runs `jobs` in order in one transaction, each in a savepoint of its own, and commits
  /// once: a job that says its statements failed takes back only its own. The transaction
  /// takes the database's write lock before the first job runs; while it is open no statement
  /// commits on its own. Errors: the database error when the transaction cannot begin or
  /// commit, when a savepoint cannot be opened or ended, or when a failure rolled all of it
  /// back (a full disk): then nothing of any job stands, the jobs after the failure did not
  /// run, and the connection is left outside any transaction. A job that throws: the same,
  /// and the exception goes on to the caller.
  [[nodiscard]] Result<void> write_batch(std::span<BatchJob> jobs) const;

  /// The store's clock now: Unix seconds, 0 for a time before 1970.
  std::int64_t now() const;

  /// Transactions this handle has committed since it was opened (each statement that runs
  /// outside an explicit transaction commits on its own): what the disk has had to sync.
  std::uint64_t commits() const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

/// The writes a server makes, inside the transaction of a batch (Store::write_batch) and
/// under the lock it holds. Each does what the Store operation of its name does, with what
/// that says of its errors; a batch's job makes no other use of the store.
class StoreWrites {
 public:
  [[nodiscard]] Result<void> upsert_device(std::uint32_t device_id, std::string_view name,
                                           crypto::View32 public_key,
                                           crypto::View32 credential_key) const;
  /// Sets each device's last-seen time to its `seen_at` and, where one is given, its name;
  /// devices without a row are passed over. Each device's row stands or fails on its own.
  /// Result: the rows that failed. Errors: a database error that leaves none standing (the
  /// statements cannot be prepared, or a failure took the batch's transaction with it).
  [[nodiscard]] Result<SeenFailures> record_seen(std::span<const SeenDevice> seen) const;
  [[nodiscard]] Result<crypto::Secret32> issue_token(std::int64_t user_id,
                                                     std::int64_t keep = kTokensPerUser) const;
  [[nodiscard]] Result<std::uint32_t> start_session_from(std::uint32_t first_id,
                                                         std::int64_t user_id,
                                                         std::uint32_t device_id,
                                                         std::string_view path) const;
  [[nodiscard]] Result<void> end_session(std::uint32_t session_id, std::uint64_t bytes_up,
                                         std::uint64_t bytes_down,
                                         std::string_view end_reason) const;
  /// Appends an audit event stamped now. Errors: a database error (log_audit_failure says it
  /// as Store::audit would).
  [[nodiscard]] Result<void> audit(std::string_view actor, std::string_view action,
                                   std::string_view detail) const;

 private:
  friend class Store;
  explicit StoreWrites(Store::Impl& impl) : impl_(impl) {}

  Store::Impl& impl_;
};

/// The warning Store::audit logs for an event it could not write: under `ov_store`, actor
/// and action made printable.
void log_audit_failure(std::string_view actor, std::string_view action, const Error& error);

}  // namespace ov::gateway
