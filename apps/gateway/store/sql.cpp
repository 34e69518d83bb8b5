/*
 * Thin wrappers over the SQLite C API that turn its return codes into Result values carrying the
 * database's error text. prepare() binds a statement's parameters in order, and step() drives it.
 * Row reads typed columns and keeps the first mismatch as an error. change() and run() step a
 * statement to its end. Savepoints are opened and ended either as plain SQL or through
 * RowSavepoint, which holds its three statements prepared for reuse.
 */
#include "gateway/store/sql.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace ov::gateway::sql {
namespace {

// Names a sqlite3_column_type code for error text. Any other code, SQLITE_NULL included, reads as
// NULL.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// SQLite binds a null pointer as NULL, so empty values point at a byte of their own.
constexpr char kEmptyText[] = "";
constexpr std::uint8_t kEmptyBlob[1] = {0};

// SQLITE_STATIC means SQLite does not copy the text or blob, so the viewed bytes must stay alive
// until the statement is reset, rebound or finalized.
int bind_one(sqlite3_stmt* stmt, int index, const Param& param) {
  if (const auto* number = std::get_if<std::int64_t>(&param)) {
    return sqlite3_bind_int64(stmt, index, *number);
  }
  if (const auto* text = std::get_if<std::string_view>(&param)) {
    return sqlite3_bind_text64(stmt, index, text->empty() ? kEmptyText : text->data(), text->size(),
                               SQLITE_STATIC, SQLITE_UTF8);
  }
  // Neither an integer nor a text, so the variant holds a ByteView and std::get cannot throw.
  const ByteView bytes = std::get<ByteView>(param);
  return sqlite3_bind_blob64(stmt, index, bytes.empty() ? kEmptyBlob : bytes.data(), bytes.size(),
                             SQLITE_STATIC);
}

Result<void> bind_all(sqlite3* db, sqlite3_stmt* stmt, std::initializer_list<Param> params) {
  // SQLite parameter indexes start at 1, so the first param fills ?1.
  int index = 1;
  for (const Param& param : params) {
    // Stops at the first failing bind, leaving the earlier ones bound.
    if (bind_one(stmt, index++, param) != SQLITE_OK) return std::unexpected(db_error(db));
  }
  return {};
}

}  // namespace

Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db), Fault::System); }

Result<void> exec_batch(sqlite3* db, const char* sql) {
  // There is no callback and no error buffer, so the failure's text is read back through db_error.
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(db_error(db));
  }
  return {};
}

bool Row::expect(int column, int type, std::string_view wanted) {
  // Once an error is recorded, every later read fails too, so only the first error is kept and
  // later values are placeholders.
  if (error_) return false;
  const int found = sqlite3_column_type(stmt_, column);
  if (found == type) return true;
  const char* name = sqlite3_column_name(stmt_, column);
  error_ = Error(fmt::format("column {} holds {}, not {}", name != nullptr ? name : "?",
                             type_name(found), wanted),
                 Fault::Peer);
  return false;
}

std::int64_t Row::integer(int column) {
  if (!expect(column, SQLITE_INTEGER, "an integer")) return 0;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> Row::optional_integer(int column) {
  // A NULL is checked first so that it never reaches expect() and records no error.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

std::string Row::text(int column) {
  if (!expect(column, SQLITE_TEXT, "text")) return {};
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so it counts the
  // UTF-8 text and keeps any embedded NUL bytes.
  std::string value(data != nullptr ? data : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!is_valid_utf8(value)) {
    const char* name = sqlite3_column_name(stmt_, column);
    error_ =
        Error(fmt::format("column {} holds text that is not UTF-8", name != nullptr ? name : "?"),
              Fault::Peer);
    return {};
  }
  return value;
}

std::optional<std::string> Row::optional_text(int column) {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

Bytes Row::blob(int column) {
  if (!expect(column, SQLITE_BLOB, "a blob")) return {};
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // A zero-length blob may come back as a null pointer, which is read as empty.
  return data != nullptr ? Bytes(data, data + size) : Bytes();
}

Result<StmtHandle> prepare(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
  sqlite3_stmt* raw = nullptr;
  // Passing the length lets SQLite read `sql` without a terminating NUL. With a null tail pointer,
  // only the first statement in the text is prepared.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(db_error(db));
  }
  // Owned before binding, so that a bind failure finalizes the statement on return.
  StmtHandle stmt(raw);
  if (auto bound = bind_all(db, stmt.get(), params); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return stmt;
}

Result<void> rebind(sqlite3* db, sqlite3_stmt* stmt, std::initializer_list<Param> params) {
  // The reset's code repeats the last step's failure, which that step reported already.
  (void)sqlite3_reset(stmt);
  return bind_all(db, stmt, params);
}

Result<bool> step(sqlite3* db, sqlite3_stmt* stmt) {
  switch (sqlite3_step(stmt)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return std::unexpected(db_error(db));
  }
}

Result<std::int64_t> change(sqlite3* db, std::string_view sql,
                            std::initializer_list<Param> params) {
  auto stmt = prepare(db, sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Steps past any rows the statement yields until it is done. sqlite3_changes64 then gives the
  // rows changed by the latest completed change on `db`.
  for (;;) {
    auto has_row = step(db, stmt->get());
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return sqlite3_changes64(db);
  }
}

Result<void> run(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
  auto changed = change(db, sql, params);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

Result<void> savepoint(sqlite3* db, std::string_view name) {
  return run(db, fmt::format("SAVEPOINT {}", name), {});
}

Result<void> end_savepoint(sqlite3* db, std::string_view name, bool keep) {
  if (!keep) {
    // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE still runs to close
    // it.
    if (auto undone = run(db, fmt::format("ROLLBACK TO {}", name), {}); !undone) return undone;
  }
  return run(db, fmt::format("RELEASE {}", name), {});
}

Result<RowSavepoint> RowSavepoint::prepare(sqlite3* db, std::string_view name) {
  // If a later preparation fails, the statements already prepared are finalized by their handles
  // as the function returns.
  auto open = sql::prepare(db, fmt::format("SAVEPOINT {}", name), {});
  if (!open) return std::unexpected(std::move(open.error()));
  auto undo = sql::prepare(db, fmt::format("ROLLBACK TO {}", name), {});
  if (!undo) return std::unexpected(std::move(undo.error()));
  auto release = sql::prepare(db, fmt::format("RELEASE {}", name), {});
  if (!release) return std::unexpected(std::move(release.error()));
  return RowSavepoint(db, std::move(*open), std::move(*undo), std::move(*release));
}

namespace {

/// Runs a prepared statement without parameters again.
Result<void> run_again(sqlite3* db, sqlite3_stmt* stmt) {
  // The reset lets the same prepared statement run once per row.
  if (auto reset = rebind(db, stmt, {}); !reset) return reset;
  // Whether a row came back does not matter here; only a failure is passed on.
  if (auto done = step(db, stmt); !done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

Result<void> RowSavepoint::open() { return run_again(db_, open_.get()); }

Result<void> RowSavepoint::end(bool keep) {
  if (!keep) {
    // As in end_savepoint, the rollback keeps the savepoint open for the release that follows.
    if (auto undone = run_again(db_, undo_.get()); !undone) return undone;
  }
  return run_again(db_, release_.get());
}

}  // namespace ov::gateway::sql
