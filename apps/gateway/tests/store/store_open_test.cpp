/*
 * Tests for Store::open: the schema and seed rows a fresh file gets, that reopening adds and
 * changes nothing, how open failures are reported, which file and folder modes it creates or
 * refuses, how SQLite URIs pass through, how a write waits on a locked file, and how times before
 * 1970 are stored. Fixture tests use StoreTest, whose store_ reads a clock the test sets and whose
 * raw_ is a second plain connection to the same file. Plain TEST cases build their own paths
 * inside a ScratchDir. mode_of and ScopedUmask let the mode checks see only what the store itself
 * chose.
 */
#include "gateway/store/store.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

namespace fs = std::filesystem;
using testing::RawDb;
using testing::RawRows;
using testing::StoreTest;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type,
// so a regular file stat reports as 0100600 compares as 0600. If stat fails, the test records a
// failure and the zero-initialised st gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

/// Sets the process umask; restores it when dropped.
class ScopedUmask {
 public:
  // umask returns the previous mask, and the constructor keeps it so the destructor can put it
  // back. The mask is process-wide, so it applies to every file created while this object lives.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // Copies are deleted so the old mask is restored exactly once.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST_F(StoreTest, AFreshFileGetsEveryTableBothIndexesAndTheDefaultGroup) {
  EXPECT_EQ(raw_.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (RawRows{{"audit_events"},
                     {"devices"},
                     {"groups"},
                     {"sessions"},
                     {"tokens"},
                     {"user_group_auth"},
                     {"users"}}));
  // SQLite names its automatic indexes sqlite_autoindex_..., so this filter keeps only the store's
  // own named indexes.
  EXPECT_EQ(raw_.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                      "ORDER BY name"),
            (RawRows{{"idx_audit_ts"}, {"idx_tokens_expiry"}}));
  EXPECT_EQ(raw_.rows("SELECT group_id, name FROM groups"), (RawRows{{"1", "default"}}));
}

// commits() rises by one for each write transaction that succeeds. The read and the duplicate
// add_user that fails both leave it unchanged.
TEST_F(StoreTest, CommitsCountWhatReachedTheDiskAndNothingElse) {
  const std::uint64_t before = store_.commits();
  ASSERT_TRUE(store_.add_user("alice", "secret1", "viewer"));
  EXPECT_EQ(store_.commits(), before + 1);
  // Reads commit nothing, nor does a write that fails.
  ASSERT_TRUE(store_.list_users());
  EXPECT_FALSE(store_.add_user("alice", "secret2", "viewer"));
  EXPECT_EQ(store_.commits(), before + 1);
}

// Both reopens use the default clock. Comparing every column of groups shows that the seed neither
// duplicates nor rewrites the default row.
TEST_F(StoreTest, OpeningAgainAddsAndChangesNothing) {
  ASSERT_TRUE(store_.ensure_group("lab"));
  ASSERT_TRUE(store_.add_user("alice", "secret1", "viewer"));
  const RawRows before = raw_.rows("SELECT * FROM groups ORDER BY group_id");
  for (int i = 0; i < 2; ++i) {
    auto again = Store::open(db_path());
    ASSERT_TRUE(again) << again.error().chain();
  }
  EXPECT_EQ(raw_.rows("SELECT * FROM groups ORDER BY group_id"), before);
  EXPECT_EQ(before, (RawRows{{"1", "default"}, {"2", "lab"}}));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM users"), "1");
}

TEST_F(StoreTest, TheDefaultGroupComesBackAtTheNextOpen) {
  // Group 1 is seeded by every open, also when other groups exist.
  ASSERT_TRUE(store_.ensure_group("lab"));
  // raw_.exec returns an empty string on success. Group 2 still exists here, which shows that
  // seeding is not limited to an empty table.
  ASSERT_EQ(raw_.exec("DELETE FROM groups WHERE group_id = 1"), "");
  ASSERT_TRUE(Store::open(db_path()));
  EXPECT_EQ(raw_.rows("SELECT group_id, name FROM groups ORDER BY group_id"),
            (RawRows{{"1", "default"}, {"2", "lab"}}));
}

// Three ways to fail: the parent is a plain file, the path is a folder SQLite cannot open, and the
// path contains a NUL byte. Each must give exactly two messages: a wrapper naming the whole path,
// then the cause.
TEST(StoreOpenTest, FailuresNameThePathAndKeepTheCause) {
  testsupport::ScratchDir dir;
  testsupport::write_text(dir.path() / "plain", "not a folder");
  fs::create_directory(dir.path() / "folder");
  struct Row {
    std::string path;
    std::string cause_fragment;
  };
  const Row rows[] = {
      {(dir.path() / "plain" / "gateway.db").string(), "Not a directory"},
      {(dir.path() / "folder").string(), "unable to open database file"},
      {(dir.path() / "a").string() + std::string(1, '\0') + "b", "NUL"},
  };
  for (const Row& row : rows) {
    auto store = Store::open(row.path);
    ASSERT_FALSE(store) << row.path;
    const auto messages = store.error().messages();
    ASSERT_EQ(messages.size(), 2u) << store.error().chain();
    EXPECT_EQ(messages[0], "打开数据库 " + row.path + " 失败");
    EXPECT_NE(messages[1].find(row.cause_fragment), std::string::npos) << messages[1];
  }
}

// 4096 bytes of 'x' are not a SQLite header. Unlike the failures above, the chain is SQLite's own
// message alone, with no wrapper naming the path.
TEST(StoreOpenTest, AFileThatIsNoDatabaseFailsWithTheDatabaseErrorUnchanged) {
  testsupport::ScratchDir dir;
  const fs::path path = dir.path() / "gateway.db";
  testsupport::write_text(path, std::string(4096, 'x'));
  auto store = Store::open(path.string());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().chain(), "file is not a database");
}

TEST(StoreOpenTest, CreatesTheFile0600AndMissingFolders0700WhateverTheUmask) {
  testsupport::ScratchDir dir;
  // With umask 0, any narrowing to 0600 or 0700 has to come from the store.
  ScopedUmask open_umask(0);
  const fs::path path = dir.path() / "state" / "gateway" / "gateway.db";
  auto store = Store::open(path.string());
  ASSERT_TRUE(store) << store.error().chain();
  ASSERT_TRUE(store->add_user("alice", "secret1", "admin"));  // journals come and go
  // The mode is checked after a committed write, so the journal handling has not widened the main
  // file.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "state" / "gateway"), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0700u);  // mkdtemp's own, untouched
}

// Read bits for group or others (0640, 0644) still open but log a warning. Any write bit for group
// or others (0620, 0602, 0666) is refused without a warning. In every case the file keeps the mode
// it was given.
TEST(StoreOpenTest, AnExistingFileKeepsItsModeOthersMayReadItWithAWarningButNotWriteIt) {
  struct Row {
    unsigned mode;
    bool opens;
    bool warned;
  };
  const Row rows[] = {
      {0600, true, false},  {0640, true, true},   {0644, true, true},
      {0620, false, false}, {0602, false, false}, {0666, false, false},
  };
  for (const Row& row : rows) {
    testsupport::ScratchDir dir;
    const fs::path path = dir.path() / "gateway.db";
    // The first open creates the file at 0600. The test then applies the row's mode before
    // reopening.
    ASSERT_TRUE(Store::open(path.string()));
    fs::permissions(path, fs::perms(row.mode));
    // Only the second open is captured, so any warning comes from reading the existing file.
    log::testing::Capture log("ov_store");
    auto store = Store::open(path.string());
    // {:04o} renders 0640 as "0640", the same form the warning and the error text use.
    const std::string mode = fmt::format("{:04o}", row.mode);
    EXPECT_EQ(mode_of(path), row.mode) << mode;
    EXPECT_EQ(log.contains(fmt::format("数据库 {} 其他用户可读（权限 {}）", path.string(), mode)),
              row.warned)
        << mode;
    if (row.opens) {
      EXPECT_TRUE(store) << mode << ": " << store.error().chain();
      continue;
    }
    ASSERT_FALSE(store) << mode;
    EXPECT_EQ(store.error().messages().front(), "打开数据库 " + path.string() + " 失败");
    EXPECT_NE(store.error().chain().find("其他用户可写，权限 " + mode + "），拒绝加载"),
              std::string::npos)
        << store.error().chain();
  }
}

// The file itself is still 0600. The refusal comes only from the folder being 0777 with no sticky
// bit.
TEST(StoreOpenTest, AFileInAFolderOthersMayWriteIsRefused) {
  testsupport::ScratchDir dir;
  const fs::path folder = dir.path() / "shared";
  fs::create_directory(folder);
  const fs::path path = folder / "gateway.db";
  ASSERT_TRUE(Store::open(path.string()));
  fs::permissions(folder, fs::perms(0777));
  auto store = Store::open(path.string());
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().chain().find("其他用户可写且无粘滞位"), std::string::npos)
      << store.error().chain();
}

TEST(StoreOpenTest, AnSqliteUriIsPassedOnUnchanged) {
  testsupport::ScratchDir dir;
  const fs::path path = dir.path() / "uri.db";
  // The "file:" prefix makes SQLite treat the string as a URI. The database lands at the path
  // part, and no file is created under the literal URI text.
  auto store = Store::open("file:" + path.string() + "?mode=rwc");
  ASSERT_TRUE(store) << store.error().chain();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir.path() / ("file:" + path.string() + "?mode=rwc")));
}

TEST(StoreOpenTest, AFileAnUriCreatesIs0600WhateverTheUmask) {
  testsupport::ScratchDir dir;
  ScopedUmask open_umask(0);
  struct Row {
    std::string name;
    std::string uri;
  };
  const Row rows[] = {
      {"plain.db", "file:" + (dir.path() / "plain.db").string()},
      {"rwc.db", "file://localhost" + (dir.path() / "rwc.db").string() + "?mode=rwc"},
      {"empty.db", "file:" + (dir.path() / "empty.db").string()},
  };
  // The empty file exists before the open but holds no content, so it is narrowed like a new file.
  testsupport::write_text(dir.path() / "empty.db", "");
  fs::permissions(dir.path() / "empty.db", fs::perms(0666));
  for (const Row& row : rows) {
    auto store = Store::open(row.uri);
    ASSERT_TRUE(store) << row.uri << ": " << store.error().chain();
    ASSERT_TRUE(store->ensure_group("lab")) << row.uri;  // journals come and go
    EXPECT_EQ(mode_of(dir.path() / row.name), 0600u) << row.uri;
  }
  // A database that already holds content keeps the mode its owner gave it.
  fs::permissions(dir.path() / "plain.db", fs::perms(0640));
  // plain.db now holds content, so reopening keeps the owner's 0640.
  ASSERT_TRUE(Store::open(rows[0].uri));
  EXPECT_EQ(mode_of(dir.path() / "plain.db"), 0640u);
  // Memory databases have no file to narrow.
  EXPECT_TRUE(Store::open("file::memory:"));
  EXPECT_TRUE(Store::open("file:mem?mode=memory"));
  // With mode=memory, the name mem creates no file in the working folder.
  EXPECT_FALSE(fs::exists("mem"));
}

TEST_F(StoreTest, AWriterWaitsForALockedFileThenFailsAndTheStoreStaysUsable) {
  RawDb other(db_path());
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
  const auto started = std::chrono::steady_clock::now();
  auto written = store_.ensure_group("lab");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  ASSERT_EQ(other.exec("COMMIT"), "");
  auto again = store_.ensure_group("lab");
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, 2);
}

TEST_F(StoreTest, TimesBefore1970AreWrittenAsZero) {
  // The clock is set to one day before 1970. Every time column stores 0, and expires_at is 604800,
  // which is 0 plus a week. So the clamp happens before the token lifetime is added.
  set_now(-86400);
  auto user = store_.add_user("alice", "secret1", "admin");
  ASSERT_TRUE(user);
  ASSERT_TRUE(store_.issue_token(*user));
  ASSERT_TRUE(store_.upsert_device(7, "pc", testing::bytes32_of(1), testing::bytes32_of(2)));
  ASSERT_TRUE(store_.start_session(3, *user, 7, "bridged"));
  ASSERT_TRUE(store_.end_session(3, 10, 20, "normal"));
  store_.audit("cli", "test", "before 1970");
  EXPECT_EQ(raw_.rows("SELECT issued_at, expires_at FROM tokens"), (RawRows{{"0", "604800"}}));
  EXPECT_EQ(raw_.rows("SELECT last_seen, created_at FROM devices"), (RawRows{{"0", "0"}}));
  EXPECT_EQ(raw_.rows("SELECT started_at, ended_at FROM sessions"), (RawRows{{"0", "0"}}));
  EXPECT_EQ(raw_.value("SELECT ts FROM audit_events"), "0");
}

}  // namespace
}  // namespace ov::gateway
