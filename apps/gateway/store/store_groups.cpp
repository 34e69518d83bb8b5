// Groups, rights and devices.

#include <fmt/format.h>

#include "crypto/hash.h"
#include "crypto/secret.h"
#include "gateway/store/store_impl.h"

namespace ov::gateway {
namespace {

// SQLite integers are signed 64-bit, so a u32 device id is widened rather than cast: every value
// up to 4294967295 stays exact and non-negative as a bound parameter.
std::int64_t device_param(std::uint32_t device_id) { return std::int64_t{device_id}; }

// The caller must already hold the store mutex, since it works on the raw connection. An empty
// optional means no devices row has this id; only a failed query gives an error.
Result<std::optional<std::int64_t>> find_device_group(sqlite3* db, std::uint32_t device_id) {
  return sql::query_row(db, "SELECT group_id FROM devices WHERE device_id = ?1",
                        {device_param(device_id)}, [](sql::Row& row) { return row.integer(0); });
}

// An empty optional means the user has no row for this group, so no right at all. A present value
// is whatever `grant` stored, which it keeps to 1 or 2.
Result<std::optional<std::int64_t>> find_group_level(sqlite3* db, std::int64_t user_id,
                                                     std::int64_t group_id) {
  return sql::query_row(db,
                        "SELECT level FROM user_group_auth WHERE user_id = ?1 AND group_id = ?2",
                        {user_id, group_id}, [](sql::Row& row) { return row.integer(0); });
}

/// One device's last-seen time (and name, when it has one) through `stmt`, the statement
/// prepared for its kind.
Result<void> write_seen(sqlite3* db, sqlite3_stmt* stmt, const SeenDevice& device) {
  const std::int64_t id = device_param(device.device_id);
  // The number of bound values must match the statement record_seen chose: three (id, time, name)
  // for the renaming UPDATE, two for the one that only sets last_seen.
  auto bound = device.name
                   ? sql::rebind(db, stmt, {id, device.seen_at, std::string_view(*device.name)})
                   : sql::rebind(db, stmt, {id, device.seen_at});
  if (!bound) return bound;
  // Only the step's error matters: an UPDATE yields no row. An id with no devices row updates
  // nothing and still counts as written.
  if (auto done = sql::step(db, stmt); !done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

// Returns the id of the group with this name, creating it first if needed. Calling it twice with
// the same name returns the same id and inserts one row.
Result<std::int64_t> Store::ensure_group(std::string_view name) const {
  std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  // Read and insert under one holding of the lock: two callers cannot both insert a name.
  auto found = sql::query_row(db, "SELECT group_id FROM groups WHERE name = ?1", {name},
                              [](sql::Row& row) { return row.integer(0); });
  if (!found) return std::unexpected(std::move(found.error()));
  // `found` holds the outer Result and the inner optional: `**found` is the existing group's id.
  if (*found) return **found;
  auto inserted = sql::run(db, "INSERT INTO groups(name) VALUES (?1)", {name});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Read under the same holding of the mutex, so no other insert on this connection can come
  // between the INSERT and this call.
  return sqlite3_last_insert_rowid(db);
}

Result<std::vector<GroupRow>> Store::list_groups() const {
  std::lock_guard lock(impl_->mutex);
  // LEFT JOIN with COUNT of d.device_id, not COUNT(*): a group with no devices still appears, with
  // a count of 0 rather than 1.
  return sql::query_list(impl_->db.get(),
                         "SELECT g.group_id, g.name, COUNT(d.device_id)\n"
                         "             FROM groups g LEFT JOIN devices d ON d.group_id = "
                         "g.group_id\n"
                         "             GROUP BY g.group_id ORDER BY g.group_id",
                         {}, [](sql::Row& row) {
                           return GroupRow{row.integer(0), row.text(1), row.integer(2)};
                         });
}

// The group id is written as given and not checked here against the groups table.
Result<void> Store::set_device_group(std::uint32_t device_id, std::int64_t group_id) const {
  std::lock_guard lock(impl_->mutex);
  auto changed =
      sql::change(impl_->db.get(), "UPDATE devices SET group_id = ?2 WHERE device_id = ?1",
                  {device_param(device_id), group_id});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Zero changed rows means there is no devices row for the id. A device gets its row only through
  // upsert_device, so this is reported as the peer's fault, not a store failure.
  if (*changed == 0) {
    return std::unexpected(
        Error(fmt::format("设备 {} 尚未注册过（先让它上线一次）", device_id), Fault::Peer));
  }
  return {};
}

Result<std::optional<std::int64_t>> Store::device_group(std::uint32_t device_id) const {
  std::lock_guard lock(impl_->mutex);
  return find_device_group(impl_->db.get(), device_id);
}

// Both lookups run under one holding of the mutex, so the group cannot change between them.
Result<DeviceRight> Store::device_right(std::int64_t user_id, std::uint32_t device_id) const {
  std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  auto group = find_device_group(db, device_id);
  if (!group) return std::unexpected(std::move(group.error()));
  DeviceRight right;
  // A device with no row keeps DeviceRight's default group_id, and the level lookup below still
  // runs for that default id.
  if (*group) right.group_id = **group;
  auto level = find_group_level(db, user_id, right.group_id);
  if (!level) return std::unexpected(std::move(level.error()));
  // An empty level means the user has no grant on the device's group.
  right.level = *level;
  return right;
}

// `group_of` is parallel to `device_ids`: one entry per id, in order and repeats included, empty
// for an unknown device. `names` maps every group's id to its name, not only the groups found.
Result<DeviceGroups> Store::device_groups(std::span<const std::uint32_t> device_ids) const {
  std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  DeviceGroups out;
  out.group_of.reserve(device_ids.size());
  // One statement, prepared once and run again for every device.
  auto group_of = sql::prepare(db, "SELECT group_id FROM devices WHERE device_id = ?1", {});
  if (!group_of) return std::unexpected(std::move(group_of.error()));
  for (const std::uint32_t id : device_ids) {
    // Each id is bound to the same statement again, so the previous id's row is never read twice.
    if (auto bound = sql::rebind(db, group_of->get(), {device_param(id)}); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    auto has_row = sql::step(db, group_of->get());
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    // An empty entry for an unknown id keeps each result at the same index as its id.
    if (!*has_row) {
      out.group_of.emplace_back();
      continue;
    }
    sql::Row row(group_of->get());
    out.group_of.emplace_back(row.integer(0));
    // The value is pushed before the read error is checked. On an error the whole call fails, so
    // the partly filled `out` is never returned.
    if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  }
  auto names = sql::query_list(db, "SELECT group_id, name FROM groups", {}, [](sql::Row& row) {
    return std::pair{row.integer(0), row.text(1)};
  });
  if (!names) return std::unexpected(std::move(names.error()));
  out.names.insert(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
  return out;
}

// The level is checked before the mutex is taken, so a bad request costs no lock. ON CONFLICT
// turns a repeat into an update: grant(7,3,2) then grant(7,3,1) leaves one row with level 1.
Result<void> Store::grant(std::int64_t user_id, std::int64_t group_id, std::int64_t level) const {
  if (level != 1 && level != 2) {
    return std::unexpected(Error("权限等级必须是 1（观察）或 2（完全控制）", Fault::Peer));
  }
  std::lock_guard lock(impl_->mutex);
  return sql::run(impl_->db.get(),
                  "INSERT INTO user_group_auth(user_id, group_id, level) VALUES (?1, ?2, ?3)\n"
                  "             ON CONFLICT(user_id, group_id) DO UPDATE SET level = "
                  "excluded.level",
                  {user_id, group_id, level});
}

// No ORDER BY, so callers must not rely on the order of the groups.
Result<std::vector<GroupRight>> Store::user_groups(std::int64_t user_id) const {
  std::lock_guard lock(impl_->mutex);
  return sql::query_list(impl_->db.get(),
                         "SELECT group_id, level FROM user_group_auth WHERE user_id = ?1",
                         {user_id}, [](sql::Row& row) {
                           return GroupRight{row.integer(0), row.integer(1)};
                         });
}

Result<std::optional<std::int64_t>> Store::group_level(std::int64_t user_id,
                                                       std::int64_t group_id) const {
  std::lock_guard lock(impl_->mutex);
  return find_group_level(impl_->db.get(), user_id, group_id);
}

// The public entry takes the mutex. StoreWrites itself takes none, so its methods must only run
// with the mutex already held.
Result<void> Store::upsert_device(std::uint32_t device_id, std::string_view name,
                                  crypto::View32 public_key, crypto::View32 credential_key) const {
  std::lock_guard lock(impl_->mutex);
  return StoreWrites(*impl_).upsert_device(device_id, name, public_key, credential_key);
}

// Only the SHA-256 of the credential key is stored. A new device joins the group named 'default';
// if no such group exists, the subquery yields NULL. The first registration sets both last_seen
// and created_at to now.
Result<void> StoreWrites::upsert_device(std::uint32_t device_id, std::string_view name,
                                        crypto::View32 public_key,
                                        crypto::View32 credential_key) const {
  const Bytes32 digest = crypto::sha256(ByteView(credential_key));
  // The conflict clause never touches the key, its digest, the group or the creation time:
  // the first registration's key is the one later ones must present.
  return sql::run(
      impl_.db.get(),
      "INSERT INTO devices(device_id, name, pubkey, token_hash, group_id, last_seen, "
      "created_at)\n"
      "             VALUES (?1, ?2, ?3, ?4, (SELECT group_id FROM groups WHERE name = "
      "'default'), ?5, ?5)\n"
      "             ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, last_seen = "
      "excluded.last_seen",
      {device_param(device_id), name, ByteView(public_key), digest, impl_.now()});
}

// Writes each device's last-seen time, and name when given, inside the caller's open transaction.
// It returns how many devices failed and the first failure, and fails as a whole only when that
// transaction is gone.
Result<SeenFailures> StoreWrites::record_seen(std::span<const SeenDevice> seen) const {
  sqlite3* db = impl_.db.get();
  // Each statement prepared once and run again for every device.
  auto seen_only = sql::prepare(db, "UPDATE devices SET last_seen = ?2 WHERE device_id = ?1", {});
  if (!seen_only) return std::unexpected(std::move(seen_only.error()));
  auto renamed =
      sql::prepare(db, "UPDATE devices SET last_seen = ?2, name = ?3 WHERE device_id = ?1", {});
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  // A row that fails holds back no other: it is taken back alone.
  auto row = sql::RowSavepoint::prepare(db, "seen_device");
  if (!row) return std::unexpected(std::move(row.error()));
  SeenFailures failures;
  for (const SeenDevice& device : seen) {
    // A savepoint that cannot be opened counts as that device failing.
    auto written = row->open();
    if (written) {
      // A device with a name uses the three-parameter UPDATE, one without uses the two-parameter
      // UPDATE; see write_seen.
      written = write_seen(db, device.name ? renamed->get() : seen_only->get(), device);
      // end(true) keeps the row and end(false) takes it back. If the write failed, its error wins
      // over end's; if it succeeded, a failed end becomes the device's failure.
      auto ended = row->end(written.has_value());
      if (written) written = std::move(ended);
    }
    if (written) continue;
    // Some failures (a full disk) take the batch's transaction with them: no row can stand.
    if (sqlite3_get_autocommit(db) != 0) return std::unexpected(std::move(written.error()));
    // The post-increment keeps only the first error. With three failures, count ends at 3 and
    // `first` holds the earliest.
    if (failures.count++ == 0) failures.first = std::move(written.error());
  }
  return failures;
}

// Unrecorded means no devices row for the id. Otherwise the SHA-256 of the presented key is
// compared with the stored digest using ct_equal.
Result<DeviceTokenCheck> Store::check_device_token(std::uint32_t device_id,
                                                   crypto::View32 credential_key) const {
  std::lock_guard lock(impl_->mutex);
  auto recorded =
      sql::query_row(impl_->db.get(), "SELECT token_hash FROM devices WHERE device_id = ?1",
                     {device_param(device_id)}, [](sql::Row& row) { return row.blob(0); });
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (!*recorded) return DeviceTokenCheck::Unrecorded;
  const Bytes& stored = **recorded;
  const Bytes32 digest = crypto::sha256(ByteView(credential_key));
  // A stored blob that is not 32 bytes is a mismatch before any view is built, so the 32-byte view
  // below never covers a shorter buffer.
  if (stored.size() != digest.size()) return DeviceTokenCheck::Mismatch;
  return crypto::ct_equal(crypto::View32(stored.data(), 32), digest) ? DeviceTokenCheck::Match
                                                                     : DeviceTokenCheck::Mismatch;
}

}  // namespace ov::gateway
