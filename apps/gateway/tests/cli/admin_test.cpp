/*
 * Runs the admin subcommands end to end against a scratch database. Each call parses a command
 * line as the program would receive it, runs it with output captured in a string stream, and
 * compares the printed text or the error chain. Scripts of steps run in order on one database, so
 * each step sees what the earlier ones wrote, and audit listings are compared with their times
 * masked. Other tests seed the database through Store or raw SQL and check what the subcommands
 * left there, including the default path, an unopenable path and a refused audit write.
 */
#include "gateway/cli/admin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/store/store.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

namespace fs = std::filesystem;
using testing::bytes32_of;
using testing::RawDb;
using testing::RawRows;

/// What one subcommand did: its printed text, or its error chain (nothing printed then).
struct Outcome {
  std::string out;
  std::optional<std::string> error;
};

/// Parses `items` (what follows the role word) and runs the subcommand.
Outcome run_admin(std::vector<std::string> items) {
  // The parser takes a whole argv, so a program path goes in front as its first item.
  items.insert(items.begin(), "/usr/bin/ovalink");
  auto args = parse_gateway_args(items);
  if (!args) return {"", "parse: " + args.error().text};
  std::ostringstream out;
  auto done = run_admin_command(*args, out);
  // A failed command still returns whatever it printed before failing, so a test can check that
  // nothing was printed.
  if (!done) return {out.str(), done.error().chain()};
  return {out.str(), std::nullopt};
}

/// The audit table with each time of day replaced by "HH:MM:SS".
std::string without_times(const std::string& table) {
  // Only a time at the start of the table or of a line is masked, so times inside a detail text
  // stay as written.
  return std::regex_replace(table, std::regex("(^|\n)\\d\\d:\\d\\d:\\d\\d"), "$1HH:MM:SS");
}

/// One subcommand of a script and what it must print or fail with.
struct Step {
  std::vector<std::string> items;
  std::string out;
  std::optional<std::string> error = std::nullopt;
};

class AdminTest : public ::testing::Test {
 protected:
  std::string db() const { return (dir_.path() / "gateway.db").string(); }

  /// Runs `items` on the test's database.
  Outcome admin(std::vector<std::string> items) {
    // --db is a global option accepted before the subcommand, so prepending it works for every
    // subcommand.
    items.insert(items.begin(), {"--db", db()});
    return run_admin(std::move(items));
  }

  /// Runs each step in order on the test's database and compares what it printed (times
  /// of day hidden) or the error it ended with.
  void run_steps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      std::string shown;
      // The joined items label each failing expectation with the command that produced it.
      for (const auto& item : step.items) shown += item + " ";
      const Outcome outcome = admin(step.items);
      EXPECT_EQ(outcome.error, step.error) << shown;
      EXPECT_EQ(without_times(outcome.out), step.out) << shown;
    }
  }

  testsupport::ScratchDir dir_;
};

TEST_F(AdminTest, UsersAreAddedListedDisabledAndRepassworded) {
  // Refused steps write no audit event, which is why the audit step lists only the eight steps
  // that succeeded. '12345' is refused but '密码' is accepted: the six-minimum counts bytes, and
  // these two characters take six bytes in UTF-8. Disabling, enabling and repasswording ids 5 and
  // 7, which no user has, still succeed and are audited.
  const std::vector<Step> steps = {
      {{"user-add", "--name", "alice", "--password", "12345"}, "", "口令至少 6 个字符"},
      {{"user-add", "--name", "alice", "--password", "123456"},
       "用户已创建：#1 alice（operator）\n"},
      {{"user-add", "--name", "张三", "--password", "密码", "--role", "viewer"},
       "用户已创建：#2 张三（viewer）\n"},
      {{"user-add", "--name", "bob", "--password", "secret1", "--role", "root"},
       "",
       "角色必须是 admin / operator / viewer，收到 root"},
      {{"user-add", "--name", "alice", "--password", "secret1", "--role", "admin"},
       "",
       "建用户失败（用户名可能重复）: UNIQUE constraint failed: users.name"},
      {{"user-disable", "--user-id", "2"}, "用户 #2 已禁用（存量 token 已吊销）\n"},
      {{"user-list"},
       "ID    用户名              角色         状态\n"
       "1     alice            operator   启用\n"
       "2     张三               viewer     已禁用\n"},
      {{"user-disable", "--user-id", "2", "--enable"}, "用户 #2 已启用\n"},
      {{"user-disable", "--user-id", "5"}, "用户 #5 已禁用（存量 token 已吊销）\n"},
      {{"user-disable", "--user-id", "5", "--enable"}, "用户 #5 已启用\n"},
      {{"user-passwd", "--user-id", "1", "--password", "abc"}, "", "口令至少 6 个字符"},
      {{"user-passwd", "--user-id", "1", "--password", "newpass1"},
       "用户 #1 口令已更新，存量 token 已吊销\n"},
      {{"user-passwd", "--user-id", "7", "--password", "newpass1"},
       "用户 #7 口令已更新，存量 token 已吊销\n"},
      {{"user-list"},
       "ID    用户名              角色         状态\n"
       "1     alice            operator   启用\n"
       "2     张三               viewer     启用\n"},
      {{"audit"},
       "时间           操作者              动作           详情\n"
       "HH:MM:SS     cli              user_add     user 1(alice) role=operator\n"
       "HH:MM:SS     cli              user_add     user 2(张三) role=viewer\n"
       "HH:MM:SS     cli              user_disable user 2 → 禁用\n"
       "HH:MM:SS     cli              user_disable user 2 → 启用\n"
       "HH:MM:SS     cli              user_disable user 5 → 禁用\n"
       "HH:MM:SS     cli              user_disable user 5 → 启用\n"
       "HH:MM:SS     cli              user_passwd  user 1 改密，token 已吊销\n"
       "HH:MM:SS     cli              user_passwd  user 7 改密，token 已吊销\n"},
  };
  run_steps(steps);

  // Reopening the file after the script checks that the changed password and user 2's untouched
  // one both verify with their roles.
  auto store = Store::open(db());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->verify_login("alice", "newpass1"), UserAuth(1, "operator"));
  EXPECT_EQ(store->verify_login("张三", "密码"), UserAuth(2, "viewer"));
}

TEST_F(AdminTest, AuditTimesAreShownAtPlusEight) {
  // The audit step of the script above hides the clock; here every event has a known ts.
  {
    // The clock always returns 1700000000, so the one audit event has a known time. The scope
    // closes this store before the subcommand opens the same file.
    auto store = Store::open(db(), [] { return std::int64_t{1700000000}; });
    ASSERT_TRUE(store);
    store->audit("cli", "grant", "user alice(#1) → group lab(#2) level=2");
  }
  const Outcome outcome = admin({"audit"});
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.out,
            "时间           操作者              动作           详情\n"
            "06:13:20     cli              grant        user alice(#1) → group lab(#2) level=2\n");
}

TEST_F(AdminTest, PasswordChangesAndDisablingEndTokens) {
  auto store = Store::open(db());
  ASSERT_TRUE(store);
  // This store stays open while the subcommands change the same file. Tokens issued before a
  // password change or a disable no longer resolve to a user.
  auto alice = store->add_user("alice", "secret1", "operator");
  ASSERT_TRUE(alice);
  auto first = store->issue_token(*alice);
  ASSERT_TRUE(first);
  ASSERT_EQ(admin({"user-passwd", "--user-id", "1", "--password", "secret2"}).error, std::nullopt);
  EXPECT_EQ(store->token_user(first->bytes()), std::nullopt);
  auto second = store->issue_token(*alice);
  ASSERT_TRUE(second);
  ASSERT_EQ(admin({"user-disable", "--user-id", "1"}).error, std::nullopt);
  EXPECT_EQ(store->token_user(second->bytes()), std::nullopt);
  // A disabled user can't sign in even with the current password.
  EXPECT_EQ(store->verify_login("alice", "secret2"), std::nullopt);
}

TEST_F(AdminTest, GroupsAndRights) {
  {
    // Opening the database creates group #1 default, and both devices registered here land in it;
    // the script later moves device 9 out.
    auto store = Store::open(db());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->add_user("alice", "secret1", "operator"));
    ASSERT_TRUE(store->upsert_device(9, "pc", bytes32_of(1), bytes32_of(2)));
    ASSERT_TRUE(store->upsert_device(10, "pc2", bytes32_of(3), bytes32_of(4)));
  }
  // group-add on an existing name answers with that group's id instead of failing. group-set on an
  // unknown device is refused, but the group it names is created first, which is why lab becomes
  // #3. grant accepts level 3 when parsing and refuses it here, and user names match exactly, so
  // Alice is not alice. Granting on a missing group creates it (#4), and granting again replaces
  // the level.
  const std::vector<Step> steps = {
      {{"group-add", "--name", "default"}, "设备组已就绪：#1 default\n"},
      {{"group-add", "--name", "办公室"}, "设备组已就绪：#2 办公室\n"},
      {{"group-add", "--name", "办公室"}, "设备组已就绪：#2 办公室\n"},
      {{"group-set", "--device-id", "77", "--group", "lab"},
       "",
       "设备 77 尚未注册过（先让它上线一次）"},
      {{"group-set", "--device-id", "9", "--group", "办公室"}, "设备 9 已移入组 办公室(#2)\n"},
      {{"grant", "--user", "alice", "--group", "lab", "--level", "3"},
       "",
       "level 必须是 1（观察）或 2（完全控制）"},
      {{"grant", "--user", "alice", "--group", "lab", "--level=0"},
       "",
       "level 必须是 1（观察）或 2（完全控制）"},
      {{"grant", "--user", "Alice", "--group", "lab"}, "", "用户 Alice 不存在"},
      {{"grant", "--user", "alice", "--group", "新组"}, "已授权 alice 访问组 新组（level=1）\n"},
      {{"grant", "--user", "alice", "--group", "lab", "--level", "1"},
       "已授权 alice 访问组 lab（level=1）\n"},
      {{"grant", "--user", "alice", "--group", "lab", "--level", "2"},
       "已授权 alice 访问组 lab（level=2）\n"},
      {{"group-list"},
       "ID    组名               设备数\n"
       "1     default          1\n"
       "2     办公室              1\n"
       "3     lab              0\n"
       "4     新组               0\n"},
      {{"audit", "--limit", "3"},
       "时间           操作者              动作           详情\n"
       "HH:MM:SS     cli              grant        user alice(#1) → group 新组(#4) level=1\n"
       "HH:MM:SS     cli              grant        user alice(#1) → group lab(#3) level=1\n"
       "HH:MM:SS     cli              grant        user alice(#1) → group lab(#3) level=2\n"},
      {{"audit", "--limit", "0"}, "时间           操作者              动作           详情\n"},
  };
  run_steps(steps);
  RawDb raw(db());
  // One row per user and group remains, and lab holds the level given last.
  EXPECT_EQ(raw.rows("SELECT user_id, group_id, level FROM user_group_auth ORDER BY group_id"),
            (RawRows{{"1", "3", "2"}, {"1", "4", "1"}}));
  EXPECT_EQ(raw.rows("SELECT device_id, group_id FROM devices ORDER BY device_id"),
            (RawRows{{"9", "2"}, {"10", "1"}}));
}

TEST_F(AdminTest, AuditShowsTheNewestFiftyOldestFirstAndANegativeLimitShowsAll) {
  {
    auto store = Store::open(db());
    ASSERT_TRUE(store);
    // Fifty-five events with details 1 to 55 let the test tell which end of the list was cut.
    for (int i = 1; i <= 55; ++i) store->audit("cli", "n", std::to_string(i));
  }
  // Takes the text after the last space of each line below the header, which here is the event's
  // number.
  const auto details = [](const std::string& table) {
    std::vector<std::string> out;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
  };
  // With no --limit, fifty rows show: the newest fifty, 6 to 55, printed oldest first.
  const auto fifty = details(admin({"audit"}).out);
  ASSERT_EQ(fifty.size(), 50u);
  EXPECT_EQ(fifty.front(), "6");
  EXPECT_EQ(fifty.back(), "55");
  // -1 needs the equals form; as a separate word it is refused when parsing.
  const auto all = details(admin({"audit", "--limit=-1"}).out);
  ASSERT_EQ(all.size(), 55u);
  EXPECT_EQ(all.front(), "1");
}

TEST_F(AdminTest, SessionsShowRunningOnesAsInProgress) {
  {
    auto store = Store::open(db());
    ASSERT_TRUE(store);
    // start_session gives the session id, user, device and path, and end_session gives the id, the
    // up and down counts and the reason, as the table's columns show. Session 2 is never ended, so
    // it shows as running.
    ASSERT_TRUE(store->start_session(1, 3, 42, "bridged"));
    ASSERT_TRUE(store->end_session(1, 1048576, 2048, "normal"));
    ASSERT_TRUE(store->start_session(2, 0, 42, "bridged"));
    ASSERT_TRUE(store->start_session(3, 3, 43, "bridged"));
    ASSERT_TRUE(store->end_session(3, 0, 0, "error"));
  }
  const std::string header =
      "会话     用户       设备       路径       上行           下行         结束原因\n";
  // With --limit 1 only the newest session, 3, shows; with 0 only the header.
  const std::vector<Step> steps = {
      {{"sessions"},
       header + "1      3        42       bridged  1048576B     2048B      normal\n"
                "2      0        42       bridged  -            -          进行中\n"
                "3      3        43       bridged  0B           0B         error\n"},
      {{"sessions", "--limit", "1"},
       header + "3      3        43       bridged  0B           0B         error\n"},
      {{"sessions", "--limit", "0"}, header},
  };
  run_steps(steps);
}

TEST_F(AdminTest, TheDatabaseIsCreatedEvenWhenTheSubcommandIsRefused) {
  // The file exists afterwards although the subcommand is refused before writing anything.
  EXPECT_EQ(admin({"user-add", "--name", "a", "--password", "12345"}).error, "口令至少 6 个字符");
  EXPECT_TRUE(fs::exists(db()));
  EXPECT_EQ(admin({"group-set", "--device-id", "4", "--group", "lab"}).error,
            "设备 4 尚未注册过（先让它上线一次）");
  RawDb raw(db());
  // The group was created before the device was found unknown, and stays.
  EXPECT_EQ(raw.rows("SELECT group_id, name FROM groups ORDER BY group_id"),
            (RawRows{{"1", "default"}, {"2", "lab"}}));
  // Neither refused command left an audit event.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM audit_events"), "0");
}

TEST_F(AdminTest, WithoutDbTheWorkingDirectoryGetsOvGatewayDb) {
  // With the working directory moved into the scratch directory, the default file lands where the
  // test can find it and where the fixture cleans it up.
  testsupport::ScopedCwd cwd(dir_.path());
  const Outcome outcome = run_admin({"group-list"});
  EXPECT_EQ(outcome.error, std::nullopt);
  // A fresh database already holds group #1 default with no devices.
  EXPECT_EQ(outcome.out, "ID    组名               设备数\n1     default          0\n");
  EXPECT_TRUE(fs::exists(dir_.path() / "ov-gateway.db"));
}

TEST_F(AdminTest, AnUnopenableDatabaseEndsTheSubcommandWithTheOpenError) {
  // A regular file named plain makes plain/x.db a path below a file, so it can't be opened as a
  // database.
  testsupport::write_text(dir_.path() / "plain", "x");
  const std::string path = (dir_.path() / "plain" / "x.db").string();
  const Outcome outcome = run_admin({"user-list", "--db", path});
  ASSERT_TRUE(outcome.error);
  // The error names the path, and the cause after the colon comes from the open, so only the start
  // is compared.
  EXPECT_TRUE(outcome.error->starts_with("打开数据库 " + path + " 失败: ")) << *outcome.error;
  EXPECT_EQ(outcome.out, "");
}

TEST_F(AdminTest, AFailedAuditWriteStillPrintsTheLine) {
  // This first command creates the schema, so the trigger below has a table to attach to.
  ASSERT_EQ(admin({"group-list"}).error, std::nullopt);
  {
    RawDb raw(db());
    // The trigger makes every insert into audit_events fail with 'audit refused'; exec returns an
    // empty text when it succeeds.
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN "
                       "SELECT RAISE(ABORT, 'audit refused'); END"),
              "");
  }
  // The refused audit write is logged on the ov_store logger, while the command itself succeeds
  // and prints its usual line.
  log::testing::Capture capture("ov_store");
  const Outcome outcome = admin({"user-add", "--name", "alice", "--password", "secret1"});
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.out, "用户已创建：#1 alice（operator）\n");
  EXPECT_TRUE(capture.contains("审计写入失败（actor=cli action=user_add）: audit refused"));
}

}  // namespace
}  // namespace ov::gateway
