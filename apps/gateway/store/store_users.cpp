// Users, passwords and bearer tokens.

#include <fmt/format.h>

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "gateway/store/password.h"
#include "gateway/store/store_impl.h"

namespace ov::gateway {
namespace {

bool is_known_role(std::string_view role) {
  return role == "admin" || role == "operator" || role == "viewer";
}

}  // namespace

Result<std::int64_t> Store::add_user(std::string_view name, std::string_view password,
                                     std::string_view role) const {
  if (!is_known_role(role)) {
    return std::unexpected(
        Error(fmt::format("角色必须是 admin / operator / viewer，收到 {}", role), Fault::Peer));
  }
  auto phc = hash_password(password);
  if (!phc) return std::unexpected(std::move(phc.error()));

  std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  auto inserted =
      sql::run(db, "INSERT INTO users(name, pwd_hash, role, disabled) VALUES (?1, ?2, ?3, 0)",
               {name, std::string_view(*phc), role});
  if (!inserted) {
    return std::unexpected(Error(
        fmt::format("建用户失败（用户名可能重复）: {}", inserted.error().display()), Fault::Peer));
  }
  return sqlite3_last_insert_rowid(db);
}

Result<std::optional<UserAuth>> Store::verify_login(std::string_view name,
                                                    std::string_view password) const {
  struct Found {
    UserAuth auth;
    std::string pwd_hash;
    bool disabled = false;
  };
  Result<std::optional<Found>> found;
  {
    std::lock_guard lock(impl_->mutex);
    found = sql::query_row(impl_->db.get(),
                           "SELECT user_id, pwd_hash, role, disabled FROM users WHERE name = ?1",
                           {name}, [](sql::Row& row) {
                             Found f;
                             f.auth.user_id = row.integer(0);
                             f.pwd_hash = row.text(1);
                             f.auth.role = row.text(2);
                             f.disabled = row.integer(3) != 0;
                             return f;
                           });
  }
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || (*found)->disabled) {
    // The same Argon2id work as a real check, so the time taken does not tell an unknown
    // or disabled name from a wrong password; the outcome is never used.
    (void)verify_password(dummy_password_hash(), password);
    return std::nullopt;
  }
  auto matches = verify_password((*found)->pwd_hash, password);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (!*matches) return std::nullopt;
  return std::move((*found)->auth);
}

Result<crypto::Secret32> Store::issue_token(std::int64_t user_id, std::int64_t keep) const {
  Bytes32 random = crypto::random_32();
  crypto::Secret32 token(random);
  crypto::wipe(random);
  const Bytes32 digest = crypto::sha256(ByteView(token.bytes()));

  std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  const std::int64_t now = impl_->now();
  // Expired tokens are no use to anyone: they go here, so the table does not grow for ever.
  auto expired = sql::run(db, "DELETE FROM tokens WHERE expires_at <= ?1", {now});
  if (!expired) return std::unexpected(std::move(expired.error()));
  auto inserted = sql::run(
      db, "INSERT INTO tokens(token_hash, user_id, issued_at, expires_at) VALUES (?1, ?2, ?3, ?4)",
      {digest, user_id, now, now + kTokenLifetimeSeconds});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The newest `keep` stay; within one second the later insert (higher rowid) is the newer.
  auto trimmed = sql::run(db,
                          "DELETE FROM tokens WHERE user_id = ?1 AND token_hash NOT IN "
                          "(SELECT token_hash FROM tokens WHERE user_id = ?1 "
                          "ORDER BY issued_at DESC, rowid DESC LIMIT ?2)",
                          {user_id, std::max<std::int64_t>(keep, 1)});
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  return token;
}

Result<std::optional<UserAuth>> Store::token_user(crypto::View32 token) const {
  const Bytes32 digest = crypto::sha256(ByteView(token));

  std::lock_guard lock(impl_->mutex);
  return sql::query_row(impl_->db.get(),
                        "SELECT t.user_id, u.role FROM tokens t\n"
                        "                 JOIN users u ON u.user_id = t.user_id\n"
                        "                 WHERE t.token_hash = ?1 AND t.expires_at > ?2 AND "
                        "u.disabled = 0",
                        {digest, impl_->now()}, [](sql::Row& row) {
                          return UserAuth{row.integer(0), row.text(1)};
                        });
}

std::optional<std::string> Store::user_name(std::int64_t user_id) const {
  std::lock_guard lock(impl_->mutex);
  auto name = sql::query_row(impl_->db.get(), "SELECT name FROM users WHERE user_id = ?1",
                             {user_id}, [](sql::Row& row) { return row.text(0); });
  // One fallback for the caller: an unknown id and a failed read are both "no name".
  return name ? std::move(*name) : std::nullopt;
}

Result<std::vector<UserRow>> Store::list_users() const {
  std::lock_guard lock(impl_->mutex);
  return sql::query_list(
      impl_->db.get(), "SELECT user_id, name, role, disabled FROM users ORDER BY user_id", {},
      [](sql::Row& row) {
        return UserRow{row.integer(0), row.text(1), row.text(2), row.integer(3) != 0};
      });
}

Result<void> Store::set_user_disabled(std::int64_t user_id, bool disabled) const {
  std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  auto updated = sql::run(db, "UPDATE users SET disabled = ?2 WHERE user_id = ?1",
                          {user_id, std::int64_t{disabled ? 1 : 0}});
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (!disabled) return {};
  // Disabling ends every bearer token of the user at once.
  return sql::run(db, "DELETE FROM tokens WHERE user_id = ?1", {user_id});
}

Result<void> Store::set_password(std::int64_t user_id, std::string_view password) const {
  auto phc = hash_password(password);
  if (!phc) return std::unexpected(std::move(phc.error()));

  std::lock_guard lock(impl_->mutex);
  return sql::run(impl_->db.get(), "UPDATE users SET pwd_hash = ?2 WHERE user_id = ?1",
                  {user_id, std::string_view(*phc)});
}

Result<void> Store::revoke_tokens(std::int64_t user_id) const {
  std::lock_guard lock(impl_->mutex);
  return sql::run(impl_->db.get(), "DELETE FROM tokens WHERE user_id = ?1", {user_id});
}

}  // namespace ov::gateway
