// Users, passwords and bearer tokens.

#include <fmt/format.h>

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "gateway/store/password.h"
#include "gateway/store/store_impl.h"

namespace ov::gateway {
namespace {

// The only roles accepted, matched exactly and with case.
bool is_known_role(std::string_view role) {
  return role == "admin" || role == "operator" || role == "viewer";
}

// The token itself is never stored: rows are looked up by its SHA-256. A match also needs the
// token to be unexpired (expires_at strictly after now) and the user not disabled.
Result<std::optional<UserAuth>> find_token_user(sqlite3* db, crypto::View32 token,
                                                std::int64_t now) {
  const Bytes32 digest = crypto::sha256(ByteView(token));
  return sql::query_row(db,
                        "SELECT t.user_id, u.role FROM tokens t\n"
                        "                 JOIN users u ON u.user_id = t.user_id\n"
                        "                 WHERE t.token_hash = ?1 AND t.expires_at > ?2 AND "
                        "u.disabled = 0",
                        {digest, now}, [](sql::Row& row) {
                          return UserAuth{row.integer(0), row.text(1)};
                        });
}

// Needs the store mutex held by the caller.
std::optional<std::string> find_user_name(sqlite3* db, std::int64_t user_id) {
  auto name = sql::query_row(db, "SELECT name FROM users WHERE user_id = ?1", {user_id},
                             [](sql::Row& row) { return row.text(0); });
  // One fallback for the caller: an unknown id and a failed read are both "no name".
  return name ? std::move(*name) : std::nullopt;
}

}  // namespace

// Hashing the password happens before the mutex is taken, so slow hashing never blocks other store
// calls. Any insert failure, such as a name already in use, is returned as the peer's fault with
// SQLite's message.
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
  // The new user's id, read under the same holding of the mutex as the insert.
  return sqlite3_last_insert_rowid(db);
}

// The mutex is held only for the read. Password verification, the slow part, runs after it is
// released.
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
  // An error from verify_password is a failure to check. A false result is a wrong password, which
  // returns an empty optional like an unknown name.
  auto matches = verify_password((*found)->pwd_hash, password);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (!*matches) return std::nullopt;
  return std::move((*found)->auth);
}

Result<crypto::Secret32> Store::issue_token(std::int64_t user_id, std::int64_t keep) const {
  std::lock_guard lock(impl_->mutex);
  return StoreWrites(*impl_).issue_token(user_id, keep);
}

// The raw 32 random bytes are wiped once copied into the Secret32. Only their digest is written,
// so the returned token is the only copy.
Result<crypto::Secret32> StoreWrites::issue_token(std::int64_t user_id, std::int64_t keep) const {
  Bytes32 random = crypto::random_32();
  crypto::Secret32 token(random);
  crypto::wipe(random);
  const Bytes32 digest = crypto::sha256(ByteView(token.bytes()));

  sqlite3* db = impl_.db.get();
  const std::int64_t now = impl_.now();
  // All three or none: a trim that fails must not leave a token past the user's bound.
  auto written = sql::in_savepoint(db, "issue_token", [&]() -> Result<void> {
    // Expired tokens are no use to anyone: they go here, so the table does not grow for ever.
    auto expired = sql::run(db, "DELETE FROM tokens WHERE expires_at <= ?1", {now});
    // Any failed step returns its error, and in_savepoint is then expected to undo the steps
    // before it.
    if (!expired) return expired;
    auto inserted = sql::run(
        db,
        "INSERT INTO tokens(token_hash, user_id, issued_at, expires_at) VALUES (?1, ?2, ?3, ?4)",
        {digest, user_id, now, now + kTokenLifetimeSeconds});
    if (!inserted) return inserted;
    // The newest `keep` stay; within one second the later insert (higher rowid) is the newer.
    return sql::run(db,
                    "DELETE FROM tokens WHERE user_id = ?1 AND token_hash NOT IN "
                    "(SELECT token_hash FROM tokens WHERE user_id = ?1 "
                    "ORDER BY issued_at DESC, rowid DESC LIMIT ?2)",
                    {user_id, std::max<std::int64_t>(keep, 1)});
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return token;
}

Result<std::optional<UserAuth>> Store::token_user(crypto::View32 token) const {
  std::lock_guard lock(impl_->mutex);
  return find_token_user(impl_->db.get(), token, impl_->now());
}

// The name is looked up under the same lock. It can be empty even for a valid token, because a
// failed name read counts as no name.
Result<std::optional<TokenOwner>> Store::token_owner(crypto::View32 token) const {
  std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  auto user = find_token_user(db, token, impl_->now());
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return std::nullopt;
  return TokenOwner{std::move(**user), find_user_name(db, (*user)->user_id)};
}

std::optional<std::string> Store::user_name(std::int64_t user_id) const {
  std::lock_guard lock(impl_->mutex);
  return find_user_name(impl_->db.get(), user_id);
}

Result<std::vector<UserRow>> Store::list_users() const {
  std::lock_guard lock(impl_->mutex);
  return sql::query_list(
      impl_->db.get(), "SELECT user_id, name, role, disabled FROM users ORDER BY user_id", {},
      [](sql::Row& row) {
        return UserRow{row.integer(0), row.text(1), row.text(2), row.integer(3) != 0};
      });
}

// An unknown user id is not an error. Enabling a user again does not bring back the tokens deleted
// when it was disabled.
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

// Hashed before the mutex is taken. Existing tokens are left as they are; revoke_tokens ends them.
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
