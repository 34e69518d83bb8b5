// Session records and the audit trail.

#include <algorithm>
#include <limits>

#include "base/peer_text.h"
#include "gateway/store/store_impl.h"
#include "log/log.h"

namespace ov::gateway {
namespace {

std::int64_t saturated_count(std::uint64_t bytes) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(bytes, kMax));
}

}  // namespace

Result<void> Store::start_session(std::uint32_t session_id, std::int64_t user_id,
                                  std::uint32_t device_id, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  // Never OR REPLACE: an id an earlier run used keeps its row.
  return sql::run(impl_->db.get(),
                  "INSERT INTO sessions(session_id, user_id, device_id, path, started_at)\n"
                  "             VALUES (?1, ?2, ?3, ?4, ?5)",
                  {std::int64_t{session_id}, user_id, std::int64_t{device_id}, path, impl_->now()});
}

Result<void> Store::end_session(std::uint32_t session_id, std::uint64_t bytes_up,
                                std::uint64_t bytes_down, std::string_view end_reason) const {
  std::lock_guard lock(impl_->mutex);
  return sql::run(impl_->db.get(),
                  "UPDATE sessions SET ended_at = ?2, bytes_up = ?3, bytes_down = ?4, end_reason "
                  "= ?5\n"
                  "             WHERE session_id = ?1",
                  {std::int64_t{session_id}, impl_->now(), saturated_count(bytes_up),
                   saturated_count(bytes_down), end_reason});
}

Result<std::optional<std::int64_t>> Store::last_session_id() const {
  std::lock_guard lock(impl_->mutex);
  auto last = sql::query_row(impl_->db.get(), "SELECT MAX(session_id) FROM sessions", {},
                             [](sql::Row& row) { return row.optional_integer(0); });
  if (!last) return std::unexpected(std::move(last.error()));
  return last->value_or(std::nullopt);
}

Result<std::int64_t> Store::end_open_sessions(std::string_view end_reason) const {
  std::lock_guard lock(impl_->mutex);
  return sql::change(impl_->db.get(),
                     "UPDATE sessions SET ended_at = ?1, end_reason = ?2 WHERE ended_at IS NULL",
                     {impl_->now(), end_reason});
}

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

void Store::audit(std::string_view actor, std::string_view action, std::string_view detail) const {
  Result<void> written;
  {
    std::lock_guard lock(impl_->mutex);
    written =
        sql::run(impl_->db.get(),
                 "INSERT INTO audit_events(ts, actor, action, detail) VALUES (?1, ?2, ?3, ?4)",
                 {impl_->now(), actor, action, detail});
  }
  if (written) return;
  // Actors include user names exactly as a peer sent them at sign-in.
  log::get("ov_store")
      ->warn("审计写入失败（actor={} action={}）: {}", printable_peer_text(actor),
             printable_peer_text(action), written.error().display());
}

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
