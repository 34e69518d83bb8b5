#pragma once
// Internal to the store (not a public header): the SQLite handles with their deleters and
// the three kinds of statement the operations run — a change, a single-row query and a
// list query — each prepared afresh from its text, with parameters bound by position, and
// finalized before it returns; a statement run again for many rows is bound anew each time
// (rebind); savepoints make several statements stand or fall together.

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ov::gateway::sql {

struct DbClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

/// One parameter, bound as an integer, a text or a blob.
using Param = std::variant<std::int64_t, std::string_view, ByteView>;

/// The database's own text for the latest failure on `db`.
Error db_error(sqlite3* db);

/// Runs a multi-statement batch (configuration, the schema). Errors: the database error.
[[nodiscard]] Result<void> exec_batch(sqlite3* db, const char* sql);

/// The current row of a query, read column by column. A column that does not hold what is
/// asked (NULL included, unless read as optional; text that is not UTF-8) records a
/// column-type error, which the query then returns; later reads give placeholders.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  std::int64_t integer(int column);
  std::optional<std::int64_t> optional_integer(int column);
  std::string text(int column);
  std::optional<std::string> optional_text(int column);
  Bytes blob(int column);

  /// The first column-type error, moved out.
  std::optional<Error> take_error() { return std::exchange(error_, std::nullopt); }

 private:
  bool expect(int column, int type, std::string_view wanted);

  sqlite3_stmt* stmt_;
  std::optional<Error> error_;
};

/// `sql` prepared with `params` bound as ?1, ?2, ... Errors: the database error.
[[nodiscard]] Result<StmtHandle> prepare(sqlite3* db, std::string_view sql,
                                         std::initializer_list<Param> params);

/// Resets a prepared statement and binds `params` to it, to run it again. Errors: the
/// database error.
[[nodiscard]] Result<void> rebind(sqlite3* db, sqlite3_stmt* stmt,
                                  std::initializer_list<Param> params);

/// One step: true when a row is ready, false when the statement is done. Errors: the
/// database error.
[[nodiscard]] Result<bool> step(sqlite3* db, sqlite3_stmt* stmt);

/// Runs a change (INSERT, UPDATE, DELETE) to its end. Result: the number of changed rows.
[[nodiscard]] Result<std::int64_t> change(sqlite3* db, std::string_view sql,
                                          std::initializer_list<Param> params);

/// change() when the count does not matter.
[[nodiscard]] Result<void> run(sqlite3* db, std::string_view sql,
                               std::initializer_list<Param> params);

/// Opens the savepoint `name`; outside a transaction it begins one. Errors: the database
/// error.
[[nodiscard]] Result<void> savepoint(sqlite3* db, std::string_view name);

/// Ends the savepoint `name`: what was done since it stays when `keep`, and is rolled back
/// otherwise. Errors: the database error.
[[nodiscard]] Result<void> end_savepoint(sqlite3* db, std::string_view name, bool keep);

/// A savepoint taken again for each row of a loop, so that each row's statements stand or
/// fail on their own; its three statements are prepared once, not once a row.
class RowSavepoint {
 public:
  /// The savepoint `name` on `db`. Errors: the database error of a statement's preparation.
  [[nodiscard]] static Result<RowSavepoint> prepare(sqlite3* db, std::string_view name);

  /// Opens it, as savepoint() does. Errors: the database error.
  [[nodiscard]] Result<void> open();
  /// Ends it, as end_savepoint() does. Errors: the database error.
  [[nodiscard]] Result<void> end(bool keep);

 private:
  RowSavepoint(sqlite3* db, StmtHandle open, StmtHandle undo, StmtHandle release)
      : db_(db), open_(std::move(open)), undo_(std::move(undo)), release_(std::move(release)) {}

  sqlite3* db_;
  StmtHandle open_;
  StmtHandle undo_;
  StmtHandle release_;
};

/// `body()` (a Result) inside the savepoint `name`: what it does stands only when it
/// succeeds, so a failure leaves the database as it was. Errors: the body's, or the database
/// error of the savepoint itself.
template <class Body>
[[nodiscard]] auto in_savepoint(sqlite3* db, std::string_view name, Body body)
    -> std::invoke_result_t<Body&> {
  if (auto opened = savepoint(db, name); !opened) return std::unexpected(std::move(opened.error()));
  auto result = body();
  auto ended = end_savepoint(db, name, result.has_value());
  if (!ended && result) return std::unexpected(std::move(ended.error()));
  return result;
}

/// The first row mapped by `map` (Row& -> value), or nullopt when there is none; later rows
/// are ignored. Errors: the database error or the row's column-type error.
template <class Map>
[[nodiscard]] auto query_row(sqlite3* db, std::string_view sql, std::initializer_list<Param> params,
                             Map map) -> Result<std::optional<std::invoke_result_t<Map&, Row&>>> {
  using Value = std::invoke_result_t<Map&, Row&>;
  auto stmt = prepare(db, sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto has_row = step(db, stmt->get());
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::optional<Value>();
  Row row(stmt->get());
  Value value = map(row);
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  return std::optional<Value>(std::move(value));
}

/// Every row mapped by `map`, in the order the statement gives. Errors: the database error,
/// or the column-type error of the first row that cannot be mapped (the list is dropped).
template <class Map>
[[nodiscard]] auto query_list(sqlite3* db, std::string_view sql,
                              std::initializer_list<Param> params, Map map)
    -> Result<std::vector<std::invoke_result_t<Map&, Row&>>> {
  using Value = std::invoke_result_t<Map&, Row&>;
  auto stmt = prepare(db, sql, params);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<Value> values;
  for (;;) {
    auto has_row = step(db, stmt->get());
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return values;
    Row row(stmt->get());
    values.push_back(map(row));
    if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  }
}

}  // namespace ov::gateway::sql
