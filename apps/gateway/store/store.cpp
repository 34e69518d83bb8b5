#include "gateway/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "gateway/store/store_impl.h"
#include "log/log.h"
#include "platform/file_trust.h"

namespace ov::gateway {
namespace {

// Read-write, create, URI file names, no per-connection mutex.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr int kBusyTimeoutMs = 5000;

// Run at every open; every statement is idempotent, so an existing file gains nothing.
constexpr const char* kSchemaBatch = R"(
CREATE TABLE IF NOT EXISTS groups(
  group_id INTEGER PRIMARY KEY,
  name      TEXT UNIQUE NOT NULL
);
CREATE TABLE IF NOT EXISTS devices(
  device_id   INTEGER PRIMARY KEY,
  name        TEXT,
  pubkey      BLOB,
  token_hash  BLOB,
  group_id    INTEGER REFERENCES groups(group_id),
  os          TEXT,
  version     TEXT,
  last_seen   INTEGER,
  created_at  INTEGER
);
CREATE TABLE IF NOT EXISTS users(
  user_id  INTEGER PRIMARY KEY,
  name     TEXT UNIQUE NOT NULL,
  pwd_hash TEXT,
  role     TEXT,
  disabled INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS user_group_auth(
  user_id  INTEGER,
  group_id INTEGER,
  level    INTEGER,
  PRIMARY KEY(user_id, group_id)
);
CREATE TABLE IF NOT EXISTS tokens(
  token_hash BLOB PRIMARY KEY,
  user_id    INTEGER,
  issued_at  INTEGER,
  expires_at INTEGER
);
CREATE TABLE IF NOT EXISTS sessions(
  session_id INTEGER PRIMARY KEY,
  user_id    INTEGER,
  device_id  INTEGER,
  path       TEXT,
  started_at INTEGER,
  ended_at   INTEGER,
  bytes_up   INTEGER,
  bytes_down INTEGER,
  end_reason TEXT
);
CREATE TABLE IF NOT EXISTS audit_events(
  id     INTEGER PRIMARY KEY,
  ts     INTEGER,
  actor  TEXT,
  action TEXT,
  detail TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_events(ts);
CREATE INDEX IF NOT EXISTS idx_tokens_expiry ON tokens(expires_at);
INSERT OR IGNORE INTO groups(group_id, name) VALUES (1, 'default');
)";

static_assert(std::string_view(kSchemaBatch).size() == 1389);

Error os_error(std::string_view what, const std::filesystem::path& path) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

/// Creates the missing folders above `file`, each 0700 whatever the umask: the database
/// holds password hashes and token digests.
[[nodiscard]] Result<void> make_private_folders(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto dir = file.parent_path(); !dir.empty() && !std::filesystem::exists(dir, ec);
       dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Made meanwhile by someone else: theirs, so its mode is theirs too.
      if (errno == EEXIST) continue;
      return std::unexpected(os_error("cannot create the folder", *it));
    }
    if (::chmod(it->c_str(), 0700) != 0) {
      return std::unexpected(os_error("cannot restrict the folder", *it));
    }
  }
  return {};
}

/// Makes sure a plain database path exists as a file of mode 0600 before SQLite opens it
/// (SQLite would create it by the umask). An existing file is left as it is. ":memory:" and
/// the empty name have no file; an SQLite URI's file is narrowed after the open.
[[nodiscard]] Result<void> create_private_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error("the path holds a NUL character", Fault::Peer));
  }
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
  if (auto folders = make_private_folders(path); !folders) return folders;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(os_error("cannot create the file", path));
  }
  const bool narrowed = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!narrowed) return std::unexpected(os_error("cannot restrict the file", path));
  return {};
}

/// SQLite creates the file of an URI name by the umask. A main database file that is still
/// empty holds nothing yet (SQLite has just created it, or it waits for its first content):
/// it becomes 0600 before the schema and the first secrets go in. In-memory and temporary
/// databases have no file name and are left alone.
[[nodiscard]] Result<void> narrow_empty_uri_file(sqlite3* db, const std::string& path) {
  if (!path.starts_with("file:")) return {};
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return {};
  struct stat st {};
  if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return {};
  if ((st.st_mode & 07777) != 0600 && ::chmod(file, 0600) != 0) {
    return std::unexpected(os_error("cannot restrict the file", file));
  }
  return {};
}

/// The database file SQLite opened holds password hashes and token digests: one that
/// another user owns or may write (or replace through its folder) is refused, as host.json
/// is; one that others may read is used, with a warning. In-memory and temporary databases
/// have no file.
[[nodiscard]] Result<void> check_database_file(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return {};
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("cannot check the file", file));
  auto trusted = platform::check_private_file(fd, file);
  struct stat st {};
  const bool stated = trusted && ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!trusted) return std::unexpected(std::move(trusted.error()));
  if (stated && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    log::get("ov_store")
        ->warn("数据库 {} 其他用户可读（权限 {:04o}），其中有口令哈希和 token 摘要，建议改为 0600",
               file, st.st_mode & 07777);
  }
  return {};
}

/// The second half of opening: configures a fresh connection and applies the schema.
/// Errors: the database error unchanged (the connection is closed with `db`).
[[nodiscard]] Result<void> init_schema(sqlite3* db) {
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(sql::db_error(db));
  }
  if (auto done = sql::exec_batch(db, "PRAGMA synchronous=FULL"); !done) return done;
  // SQLite leaves foreign keys unenforced unless each connection asks.
  if (auto done = sql::exec_batch(db, "PRAGMA foreign_keys=ON"); !done) return done;
  return sql::exec_batch(db, kSchemaBatch);
}

}  // namespace

Result<Store> Store::open(const std::string& path, UnixClock clock) {
  const auto open_failed = [&path](Error cause) {
    return std::unexpected(std::move(cause).context(fmt::format("打开数据库 {} 失败", path)));
  };
  if (auto file = create_private_file(path); !file) return open_failed(std::move(file.error()));

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  sql::DbHandle db(raw);
  if (rc != SQLITE_OK) {
    return open_failed(Error(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  }
  if (auto narrowed = narrow_empty_uri_file(db.get(), path); !narrowed) {
    return open_failed(std::move(narrowed.error()));
  }
  if (auto checked = check_database_file(db.get()); !checked) {
    return open_failed(std::move(checked.error()));
  }
  if (auto ready = init_schema(db.get()); !ready) return std::unexpected(std::move(ready.error()));

  auto impl = std::make_unique<Impl>();
  impl->db = std::move(db);
  impl->clock = std::move(clock);
  // Every commit goes on, counted, except one a batch's job would make on its own (nonzero
  // turns it into a rollback). The Impl stays where it is for the connection's life.
  sqlite3_commit_hook(
      impl->db.get(),
      [](void* data) {
        auto& impl = *static_cast<Store::Impl*>(data);
        if (impl.batch_open) return 1;
        impl.commits.fetch_add(1, std::memory_order_relaxed);
        return 0;
      },
      impl.get());
  return Store(std::move(impl));
}

namespace {

/// A batch's transaction, from its BEGIN to its COMMIT. While it is open no statement commits
/// on its own: one that a job runs after SQLite rolled the transaction back (a full disk)
/// would otherwise stand alone, outside the batch. Left any other way (a failure, a job that
/// throws, a COMMIT that failed and left it open), it is rolled back.
class BatchTransaction {
 public:
  explicit BatchTransaction(Store::Impl& impl) : impl_(impl) {}
  ~BatchTransaction() {
    impl_.batch_open = false;
    // The rollback's own failure adds nothing to the batch's.
    if (sqlite3_get_autocommit(impl_.db.get()) == 0) {
      (void)sql::exec_batch(impl_.db.get(), "ROLLBACK");
    }
  }
  BatchTransaction(const BatchTransaction&) = delete;
  BatchTransaction& operator=(const BatchTransaction&) = delete;

  /// Takes the database's write lock first: no job can then be refused it half way, behind
  /// another connection.
  [[nodiscard]] Result<void> begin() {
    auto begun = sql::exec_batch(impl_.db.get(), "BEGIN IMMEDIATE");
    impl_.batch_open = begun.has_value();
    return begun;
  }

  [[nodiscard]] Result<void> commit() {
    impl_.batch_open = false;
    return sql::exec_batch(impl_.db.get(), "COMMIT");
  }

 private:
  Store::Impl& impl_;
};

}  // namespace

Result<void> Store::write_batch(std::span<BatchJob> jobs) const {
  std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  BatchTransaction transaction(*impl_);
  if (auto begun = transaction.begin(); !begun) return begun;
  const StoreWrites writes(*impl_);
  for (BatchJob& job : jobs) {
    if (auto opened = sql::savepoint(db, "batch_job"); !opened) return opened;
    const bool stands = job(writes);
    // Some failures (a full disk, an I/O error) take the whole transaction with them.
    if (sqlite3_get_autocommit(db) != 0) {
      return std::unexpected(Error("the batch's transaction was rolled back"));
    }
    if (auto ended = sql::end_savepoint(db, "batch_job", stands); !ended) return ended;
  }
  return transaction.commit();
}

std::int64_t Store::now() const { return impl_->now(); }

std::uint64_t Store::commits() const { return impl_->commits.load(std::memory_order_relaxed); }

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

}  // namespace ov::gateway
