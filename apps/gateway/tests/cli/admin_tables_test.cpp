/*
 * Checks the pure text builders behind the admin listings: the time-of-day formatter and the table
 * renderers for users, groups, audit events and sessions. Each table is a header line plus one
 * line per row. Cells are padded to a fixed width in characters, and a value at or past that width
 * is followed by a single space, which pushes the later cells right. Audit and session rows arrive
 * newest first and print oldest first.
 */
#include "gateway/cli/admin_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ov::gateway {
namespace {

TEST(AdminTablesTest, TimeOfDayAtPlusEight) {
  struct Row {
    std::int64_t ts;
    std::string text;
  };
  // Times print at UTC+8 whatever the input. 1700000000 is 80000 s into its UTC day (22:13:20),
  // and adding 8 h gives 06:13:20. 57599 + 28800 = 86399 is the last second of a day, and 57600
  // wraps to midnight. -1 and both int64 extremes still give a valid time.
  const Row rows[] = {
      {0, "08:00:00"},  {1700000000, "06:13:20"}, {57599, "23:59:59"},     {57600, "00:00:00"},
      {-1, "07:59:59"}, {INT64_MAX, "23:30:07"},  {INT64_MIN, "16:29:52"},
  };
  for (const Row& row : rows) EXPECT_EQ(time_of_day_text(row.ts), row.text) << row.ts;
}

TEST(AdminTablesTest, EmptyTablesAreTheirHeaderAlone) {
  EXPECT_EQ(users_table({}), "ID    用户名              角色         状态\n");
  EXPECT_EQ(groups_table({}), "ID    组名               设备数\n");
  EXPECT_EQ(audit_table({}), "时间           操作者              动作           详情\n");
  EXPECT_EQ(sessions_table({}),
            "会话     用户       设备       路径       上行           下行         结束原因\n");
}

TEST(AdminTablesTest, ColumnsArePaddedByCharactersAndLongValuesShiftTheLine) {
  // Widths count characters, not bytes, so "张三" is padded like any two-letter name. The tab
  // becomes the two characters backslash and t before padding: 9 characters padded to 17.
  const std::vector<UserRow> users = {
      {1, "alice", "operator", false},
      {2, "张三", "viewer", true},
      {123456, "a-name-of-seventeen", "administrator", false},
      {-4, "tab\there", "admin", false},
  };
  EXPECT_EQ(users_table(users),
            "ID    用户名              角色         状态\n"
            "1     alice            operator   启用\n"
            "2     张三               viewer     已禁用\n"
            "123456 a-name-of-seventeen administrator 启用\n"
            "-4    tab\\there        admin      启用\n");
  const std::vector<GroupRow> groups = {{1, "default", 3}, {2, "办公室", 0}};
  EXPECT_EQ(groups_table(groups),
            "ID    组名               设备数\n"
            "1     default          3\n"
            "2     办公室              0\n");
}

TEST(AdminTablesTest, AuditListsOldestFirstWithPrintableTexts) {
  // Control characters in any text print as escapes like \x1b and \n, so a stored value cannot
  // break the table into extra lines.
  const std::vector<AuditRow> newest_first = {
      {3, 1700000000, "mallory\x1b[2J", "login_fail", "from 127.0.0.1:5000\nforged"},
      {2, 0, "device-4294967295", "register", "桌面 from 127.0.0.1:40000"},
      {1, 1700000000, "cli", "user_add", "user 1(alice) role=operator"},
  };
  EXPECT_EQ(audit_table(newest_first),
            "时间           操作者              动作           详情\n"
            "06:13:20     cli              user_add     user 1(alice) role=operator\n"
            "08:00:00     device-4294967295 register     桌面 from 127.0.0.1:40000\n"
            "06:13:20     mallory\\x1b[2J   login_fail   from 127.0.0.1:5000\\nforged\n");
}

TEST(AdminTablesTest, SessionsListOldestFirstAndShowRunningOnes) {
  // A row whose end values are absent is a running session: up and down print as "-" and the
  // reason as 进行中.
  const std::vector<SessionRow> newest_first = {
      {3, 0, 4294967295, "bridged", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {2, 7, 42, "bridged", 1, 2, 0, 0, "error"},
      {1, 7, 42, "bridged", 1, 2, 1048576, 123456789012, "normal"},
  };
  EXPECT_EQ(sessions_table(newest_first),
            "会话     用户       设备       路径       上行           下行         结束原因\n"
            "1      7        42       bridged  1048576B     123456789012B normal\n"
            "2      7        42       bridged  0B           0B         error\n"
            "3      0        4294967295 bridged  -            -          进行中\n");
}

}  // namespace
}  // namespace ov::gateway
