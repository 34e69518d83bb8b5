#pragma once
// A store on a real database file in a fresh temp folder, with a clock the test sets, and
// a second plain SQLite connection to the same file for looking at (or tampering with)
// what the store wrote.

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/store/store.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway::testing {

inline constexpr std::int64_t kFixtureStart = 1'700'000'000;

/// Rows of a raw query, each column as text ("NULL" for NULL, hex digits for a blob).
using RawRows = std::vector<std::vector<std::string>>;

/// A plain SQLite connection of the test's own.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
    // The server under test writes meanwhile: a read waits for its transaction instead of
    // ending early as if the table were empty.
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  /// Runs `sql`; returns the error text, or "" on success.
  std::string exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return {};
    return sqlite3_errmsg(db_);
  }

  RawRows rows(const std::string& sql) {
    RawRows out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(column(stmt, i));
      out.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
    sqlite3_finalize(stmt);
    return out;
  }

  /// The one value of a one-row, one-column query.
  std::string value(const std::string& sql) {
    const RawRows r = rows(sql);
    if (r.size() != 1 || r[0].size() != 1) return fmt::format("<{} rows>", r.size());
    return r[0][0];
  }

 private:
  static std::string column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL: return "NULL";
      case SQLITE_BLOB: {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
        std::string hex;
        for (int k = 0; k < sqlite3_column_bytes(stmt, i); ++k) {
          constexpr char kDigits[] = "0123456789abcdef";
          hex += kDigits[p[k] >> 4];
          hex += kDigits[p[k] & 15];
        }
        return hex;
      }
      default: return reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    }
  }

  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  std::string db_path() const { return (dir_.path() / "gateway.db").string(); }

  /// A store on db_path() reading the fixture's clock.
  Store open_store() {
    auto clock = clock_;
    auto store = Store::open(db_path(), [clock] { return clock->load(); });
    if (!store) throw std::runtime_error(store.error().chain());
    return std::move(*store);
  }

  void set_now(std::int64_t now) { clock_->store(now); }

  testsupport::ScratchDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_ =
      std::make_shared<std::atomic<std::int64_t>>(kFixtureStart);
  Store store_ = open_store();
  RawDb raw_{db_path()};
};

inline Bytes32 bytes32_of(std::uint8_t fill) {
  Bytes32 out;
  out.fill(fill);
  return out;
}

}  // namespace ov::gateway::testing
