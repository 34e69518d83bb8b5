// Session records and the audit trail.

#include <algorithm>
#include <limits>

#include "base/peer_text.h"
#include "gateway/store/store_impl.h"
#include "log/log.h"

namespace ov::gateway {
namespace {

// The largest u32, 4294967295, widened to int64. The gap search uses it as an exclusive bound, so
// s.session_id + 1 never exceeds it.
constexpr std::int64_t kLargestSessionId = std::numeric_limits<std::uint32_t>::max();

// Clamps a u64 byte count to the int64 maximum, since SQLite integers are signed. For example,
// 2^64-1 is stored as 2^63-1.
std::int64_t saturated_count(std::uint64_t bytes) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(bytes, kMax));
}

}  // namespace

// Writes the caller's chosen id, with the current time as started_at.
Result<void> Store::start_session(std::uint32_t session_id, std::int64_t user_id,
                                  std::uint32_t device_id, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  // Never OR REPLACE: an id an earlier run used keeps its row.
  return sql::run(impl_->db.get(),
                  "INSERT INTO sessions(session_id, user_id, device_id, path, started_at)\n"
                  "             VALUES (?1, ?2, ?3, ?4, ?5)",
                  {std::int64_t{session_id}, user_id, std::int64_t{device_id}, path, impl_->now()});
}

Result<std::uint32_t> Store::start_session_from(std::uint32_t first_id, std::int64_t user_id,
                                                std::uint32_t device_id,
                                                std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return StoreWrites(*impl_).start_session_from(first_id, user_id, device_id, path);
}

// Picks the first id not yet in sessions, starting at first_id and wrapping round to 1, then
// inserts the row under it. Both the search and the insert need the caller to hold the mutex, so
// no other insert can take the id between them.
Result<std::uint32_t> StoreWrites::start_session_from(std::uint32_t first_id, std::int64_t user_id,
                                                      std::uint32_t device_id,
                                                      std::string_view path) const {
  sqlite3* db = impl_.db.get();
  // The first free id at or after `from`, when there is one below the largest u32: `from`
  // itself, else the end of the run of recorded ids that starts there.
  const auto free_from = [db](std::int64_t from) -> Result<std::optional<std::int64_t>> {
    auto taken = sql::query_row(db, "SELECT 1 FROM sessions WHERE session_id = ?1", {from},
                                [](sql::Row& row) { return row.integer(0); });
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return std::optional<std::int64_t>(from);
    auto next = sql::query_row(
        db,
        "SELECT s.session_id + 1 FROM sessions s WHERE s.session_id >= ?1 AND s.session_id < ?2"
        " AND NOT EXISTS (SELECT 1 FROM sessions t WHERE t.session_id = s.session_id + 1)"
        " ORDER BY s.session_id LIMIT 1",
        {from, kLargestSessionId}, [](sql::Row& row) { return row.integer(0); });
    if (!next) return std::unexpected(std::move(next.error()));
    return *next;
  };
  // Id 0 is never handed out: a first_id of 0 starts the search at 1.
  const std::int64_t first = first_id == 0 ? 1 : std::int64_t{first_id};
  auto id = free_from(first);
  // Nothing is free from `first` upward, so the search starts again from 1. It is skipped when
  // `first` is already 1, because that search covered every id.
  if (id && !*id && first > 1) id = free_from(1);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::unexpected(Error("会话编号已用尽"));
  auto written = sql::run(db,
                          "INSERT INTO sessions(session_id, user_id, device_id, path, started_at)\n"
                          "             VALUES (?1, ?2, ?3, ?4, ?5)",
                          {**id, user_id, std::int64_t{device_id}, path, impl_.now()});
  if (!written) return std::unexpected(std::move(written.error()));
  // Fits a u32, because free_from never returns an id above 4294967295.
  return static_cast<std::uint32_t>(**id);
}

Result<void> Store::end_session(std::uint32_t session_id, std::uint64_t bytes_up,
                                std::uint64_t bytes_down, std::string_view end_reason) const {
  std::lock_guard lock(impl_->mutex);
  return StoreWrites(*impl_).end_session(session_id, bytes_up, bytes_down, end_reason);
}

// Only an open session is ended: a second end leaves the first end's values. An unknown id changes
// nothing and is not an error.
Result<void> StoreWrites::end_session(std::uint32_t session_id, std::uint64_t bytes_up,
                                      std::uint64_t bytes_down, std::string_view end_reason) const {
  return sql::run(impl_.db.get(),
                  "UPDATE sessions SET ended_at = ?2, bytes_up = ?3, bytes_down = ?4, end_reason "
                  "= ?5\n"
                  "             WHERE session_id = ?1 AND ended_at IS NULL",
                  {std::int64_t{session_id}, impl_.now(), saturated_count(bytes_up),
                   saturated_count(bytes_down), end_reason});
}

// MAX over an empty table gives one row holding NULL. value_or collapses both the missing row and
// the NULL into an empty optional.
Result<std::optional<std::int64_t>> Store::last_session_id() const {
  std::lock_guard lock(impl_->mutex);
  auto last = sql::query_row(impl_->db.get(), "SELECT MAX(session_id) FROM sessions", {},
                             [](sql::Row& row) { return row.optional_integer(0); });
  if (!last) return std::unexpected(std::move(last.error()));
  return last->value_or(std::nullopt);
}

// Closes every session that has no ended_at and returns how many rows changed. The byte counts of
// those sessions stay NULL.
Result<std::int64_t> Store::end_open_sessions(std::string_view end_reason) const {
  std::lock_guard lock(impl_->mutex);
  return sql::change(impl_->db.get(),
                     "UPDATE sessions SET ended_at = ?1, end_reason = ?2 WHERE ended_at IS NULL",
                     {impl_->now(), end_reason});
}

// Newest id first. Sessions still open have an empty ended_at, byte counts and reason.
Result<std::vector<SessionRow>> Store::recent_sessions(std::int64_t limit) const {
  std::lock_guard lock(impl_->mutex);
  return sql::query_list(impl_->db.get(),
                         "SELECT session_id, user_id, device_id, path, started_at, ended_at, "
                         "bytes_up, bytes_down, end_reason\n"
                         "             FROM sessions ORDER BY session_id DESC LIMIT ?1",
                         {limit}, [](sql::Row& row) {
                           SessionRow s;
                           s.session_id = row.integer(0);
                           s.user_id = row.integer(1);
                           s.device_id = row.integer(2);
                           s.path = row.text(3);
                           s.started_at = row.integer(4);
                           s.ended_at = row.optional_integer(5);
                           s.bytes_up = row.optional_integer(6);
                           s.bytes_down = row.optional_integer(7);
                           s.end_reason = row.optional_text(8);
                           return s;
                         });
}

// Never reports failure to the caller. The failure is logged after the lock is released, so
// logging never runs while the store mutex is held.
void Store::audit(std::string_view actor, std::string_view action, std::string_view detail) const {
  Result<void> written;
  {
    std::lock_guard lock(impl_->mutex);
    written = StoreWrites(*impl_).audit(actor, action, detail);
  }
  if (!written) log_audit_failure(actor, action, written.error());
}

Result<void> StoreWrites::audit(std::string_view actor, std::string_view action,
                                std::string_view detail) const {
  return sql::run(impl_.db.get(),
                  "INSERT INTO audit_events(ts, actor, action, detail) VALUES (?1, ?2, ?3, ?4)",
                  {impl_.now(), actor, action, detail});
}

// Actor and action go through printable_peer_text before they reach the log.
void log_audit_failure(std::string_view actor, std::string_view action, const Error& error) {
  // Actors include user names exactly as a peer sent them at sign-in.
  log::get("ov_store")
      ->warn("审计写入失败（actor={} action={}）: {}", printable_peer_text(actor),
             printable_peer_text(action), error.display());
}

// Newest event first, by id rather than by timestamp.
Result<std::vector<AuditRow>> Store::recent_audit(std::int64_t limit) const {
  std::lock_guard lock(impl_->mutex);
  return sql::query_list(
      impl_->db.get(),
      "SELECT id, ts, actor, action, detail FROM audit_events ORDER BY id DESC LIMIT ?1", {limit},
      [](sql::Row& row) {
        return AuditRow{row.integer(0), row.integer(1), row.text(2), row.text(3), row.text(4)};
      });
}

}  // namespace ov::gateway
