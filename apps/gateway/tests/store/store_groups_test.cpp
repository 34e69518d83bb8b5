/*
 * Tests device groups and access rights in the Store: finding or creating groups by exact name,
 * moving recorded devices between groups, reading the group of one device or many, and deriving a
 * user's level on a device from that device's group. Grants of level 1 or 2 per user and group
 * feed device_right, group_level and user_groups. It also checks what the first upsert_device call
 * fixes for good, and how check_device_token treats a stored digest of the wrong shape. Raw SQL on
 * a second connection nulls columns or renames tables to show that failed reads come back as
 * errors, not as empty answers.
 */
#include "gateway/store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "gateway/tests/store_fixture.h"

namespace ov::gateway {
namespace {

using testing::bytes32_of;
using testing::RawRows;
using testing::StoreTest;

// Group 1, 'default', exists before any call. Matching is exact, so 'Default', which differs only
// in case, gets a new id 2, and asking for it again returns 2 without adding a row.
TEST_F(StoreTest, EnsureGroupFindsOrInsertsByExactName) {
  EXPECT_EQ(store_.ensure_group("default"), 1);
  EXPECT_EQ(store_.ensure_group("Default"), 2);
  EXPECT_EQ(store_.ensure_group("办公室"), 3);
  EXPECT_EQ(store_.ensure_group("Default"), 2);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM groups"), "3");
}

TEST_F(StoreTest, ListGroupsCountsRecordedDevicesPerGroup) {
  // A fresh store lists only the default group, with no devices.
  EXPECT_EQ(store_.list_groups(), (std::vector<GroupRow>{{1, "default", 0}}));
  ASSERT_TRUE(store_.ensure_group("lab"));
  ASSERT_TRUE(store_.ensure_group("empty"));
  for (std::uint32_t id : {10u, 11u, 12u}) {
    // New devices start in group 1. After device 12 moves to lab, the counts are default 2 and lab
    // 1, and 'empty' is still listed with 0.
    ASSERT_TRUE(store_.upsert_device(id, "pc", bytes32_of(1), bytes32_of(2)));
  }
  ASSERT_TRUE(store_.set_device_group(12, 2));
  EXPECT_EQ(store_.list_groups(),
            (std::vector<GroupRow>{{1, "default", 2}, {2, "lab", 1}, {3, "empty", 0}}));
}

TEST_F(StoreTest, SetDeviceGroupNeedsARecordedDeviceAndAnExistingGroup) {
  // An unrecorded device is refused with the store's own message, not with a foreign key error.
  auto unknown = store_.set_device_group(77, 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "设备 77 尚未注册过（先让它上线一次）");

  // 4294967295 is the largest uint32, and the later reads show that a device stored under it is
  // found again.
  ASSERT_TRUE(store_.upsert_device(4294967295u, "pc", bytes32_of(1), bytes32_of(2)));
  // Group 9 does not exist, so the foreign key refuses the update and the device stays in group 1.
  auto no_group = store_.set_device_group(4294967295u, 9);
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().chain(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(store_.device_group(4294967295u), 1);

  const auto lab = store_.ensure_group("lab");
  ASSERT_TRUE(lab);
  ASSERT_TRUE(store_.set_device_group(4294967295u, *lab));
  EXPECT_EQ(store_.device_group(4294967295u), *lab);
}

TEST_F(StoreTest, DeviceGroupIsAbsentForUnknownDevicesAndAnErrorForNull) {
  // nullopt means the device has no row. A row whose group_id is NULL is an error instead, as the
  // last check shows.
  EXPECT_EQ(store_.device_group(5), std::nullopt);
  ASSERT_TRUE(store_.upsert_device(5, "pc", bytes32_of(1), bytes32_of(2)));
  EXPECT_EQ(store_.device_group(5), 1);
  ASSERT_EQ(raw_.exec("UPDATE devices SET group_id = NULL"), "");
  EXPECT_FALSE(store_.device_group(5));
}

TEST_F(StoreTest, DeviceGroupsReadsManyDevicesAndEveryGroupsName) {
  const auto lab = store_.ensure_group("实验室");
  ASSERT_TRUE(lab);
  for (std::uint32_t id : {10u, 11u, 12u}) {
    ASSERT_TRUE(store_.upsert_device(id, "pc", bytes32_of(1), bytes32_of(2)));
  }
  ASSERT_TRUE(store_.set_device_group(11, *lab));
  // Results come back in the order asked, with nullopt for device 99, which has no row. names maps
  // each group id found to its name.
  const std::vector<std::uint32_t> asked{12, 99, 11, 10};
  auto groups = store_.device_groups(asked);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->group_of, (std::vector<std::optional<std::int64_t>>{1, std::nullopt, *lab, 1}));
  EXPECT_EQ(groups->names, (std::map<std::int64_t, std::string>{{1, "default"}, {*lab, "实验室"}}));
  // A single NULL group_id among the asked devices makes the whole call fail.
  ASSERT_EQ(raw_.exec("UPDATE devices SET group_id = NULL WHERE device_id = 10"), "");
  EXPECT_FALSE(store_.device_groups(asked));
}

TEST_F(StoreTest, DeviceRightIsTheUsersLevelOnTheDevicesGroupAndGroupOneForAnUnknownDevice) {
  const auto lab = store_.ensure_group("lab");
  ASSERT_TRUE(lab);
  ASSERT_TRUE(store_.upsert_device(10, "pc", bytes32_of(1), bytes32_of(2)));
  ASSERT_TRUE(store_.set_device_group(10, *lab));
  // User 7 gets level 2 on lab, and user 8 gets level 1 on group 1.
  ASSERT_TRUE(store_.grant(7, *lab, 2));
  ASSERT_TRUE(store_.grant(8, 1, 1));
  struct Case {
    std::int64_t user;
    std::uint32_t device;
    std::int64_t group;
    std::optional<std::int64_t> level;
  };
  // Device 99 was never recorded, so it is judged as group 1: user 8 has level 1 there and user 7
  // has nothing.
  const Case cases[] = {
      {7, 10, *lab, 2},             // full control of the device's own group
      {8, 10, *lab, std::nullopt},  // a right on another group only
      {8, 99, 1, 1},                // a device the store never saw counts as group 1
      {7, 99, 1, std::nullopt},
  };
  for (const Case& row : cases) {
    const Result<DeviceRight> right = store_.device_right(row.user, row.device);
    ASSERT_TRUE(right) << right.error().chain();
    EXPECT_EQ(right->group_id, row.group) << row.user << " on " << row.device;
    EXPECT_EQ(right->level, row.level) << row.user << " on " << row.device;
  }
}

// A read that fails is no "no row" and no "no right": group 1 or no level would decide a
// request on what the store never said.
TEST_F(StoreTest, DeviceRightFailsWhenEitherOfItsReadsFails) {
  ASSERT_TRUE(store_.upsert_device(10, "pc", bytes32_of(1), bytes32_of(2)));
  ASSERT_TRUE(store_.grant(7, 1, 2));
  // Renaming a table away makes one of device_right's reads fail. Both a recorded and an unknown
  // device must then return an error naming that table, and renaming the table back restores the
  // level-2 answer.
  for (const char* table : {"devices", "user_group_auth"}) {
    ASSERT_EQ(raw_.exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_away", table)), "");
    for (const std::uint32_t device : {10u, 99u}) {
      const Result<DeviceRight> right = store_.device_right(7, device);
      ASSERT_FALSE(right) << table << " " << device;
      EXPECT_NE(right.error().chain().find(table), std::string::npos) << right.error().chain();
    }
    ASSERT_EQ(raw_.exec(fmt::format("ALTER TABLE {0}_away RENAME TO {0}", table)), "");
    const Result<DeviceRight> back = store_.device_right(7, 10);
    ASSERT_TRUE(back) << table << ": " << back.error().chain();
    EXPECT_EQ(back->level, 2) << table;
  }
}

TEST_F(StoreTest, GrantTakesLevelsOneAndTwoAndReplacesTheEarlierOne) {
  // 0, 3 and -1 are each refused with the same message, and none of them writes a row.
  for (const std::int64_t level : {0, 3, -1}) {
    auto granted = store_.grant(1, 1, level);
    ASSERT_FALSE(granted) << level;
    EXPECT_EQ(granted.error().chain(), "权限等级必须是 1（观察）或 2（完全控制）");
  }
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM user_group_auth"), "0");
  EXPECT_EQ(store_.group_level(1, 1), std::nullopt);
  ASSERT_TRUE(store_.grant(1, 1, 1));
  EXPECT_EQ(store_.group_level(1, 1), 1);
  // A second grant for the same user and group replaces level 1 with 2 instead of adding a row.
  ASSERT_TRUE(store_.grant(1, 1, 2));
  ASSERT_TRUE(store_.grant(1, 7, 1));  // neither id is checked
  EXPECT_EQ(raw_.rows("SELECT user_id, group_id, level FROM user_group_auth ORDER BY group_id"),
            (RawRows{{"1", "1", "2"}, {"1", "7", "1"}}));
  EXPECT_EQ(store_.group_level(1, 1), 2);
  auto rights = store_.user_groups(1);
  ASSERT_TRUE(rights);
  // The comparison must not depend on the order user_groups returns, so the rights are sorted by
  // group id first.
  std::ranges::sort(*rights, {}, &GroupRight::group_id);
  EXPECT_EQ(*rights, (std::vector<GroupRight>{{1, 2}, {7, 1}}));
  // A user with no grants gets an empty list, not an error.
  EXPECT_EQ(store_.user_groups(2), std::vector<GroupRight>{});
}

TEST_F(StoreTest, TheFirstRegistrationFixesKeyGroupAndCreationTime) {
  const Bytes32 first_key = bytes32_of(0xA1);
  ASSERT_TRUE(store_.upsert_device(9, "first", bytes32_of(0x01), first_key));
  ASSERT_TRUE(store_.ensure_group("lab"));
  ASSERT_TRUE(store_.set_device_group(9, 2));
  // The clock moves 60 seconds before the second registration, so last_seen changes and created_at
  // does not.
  set_now(testing::kFixtureStart + 60);
  ASSERT_TRUE(store_.upsert_device(9, "second", bytes32_of(0x02), bytes32_of(0xB2)));
  // After the second call only name and last_seen have changed. pubkey, the token digest (SHA-256
  // of the first key), group 2 and created_at are still those of the first call, and os and
  // version stay NULL.
  EXPECT_EQ(raw_.rows("SELECT name, hex(pubkey), hex(token_hash), group_id, os, version, "
                      "last_seen, created_at FROM devices"),
            (RawRows{{"second", crypto::to_hex_upper(bytes32_of(0x01)),
                      crypto::to_hex_upper(crypto::sha256(ByteView(first_key))), "2", "NULL",
                      "NULL", "1700000060", "1700000000"}}));
  // Match, Mismatch and Unrecorded separate the first key, a different key and a device id with no
  // row.
  EXPECT_EQ(store_.check_device_token(9, first_key), DeviceTokenCheck::Match);
  EXPECT_EQ(store_.check_device_token(9, bytes32_of(0xB2)), DeviceTokenCheck::Mismatch);
  EXPECT_EQ(store_.check_device_token(10, first_key), DeviceTokenCheck::Unrecorded);
}

TEST_F(StoreTest, ANewDeviceWithoutADefaultGroupHasNoGroup) {
  // After group 1 is renamed, a new device gets a NULL group, so a new device's group is looked up
  // by the name 'default', not by id 1.
  ASSERT_EQ(raw_.exec("UPDATE groups SET name = 'renamed' WHERE group_id = 1"), "");
  ASSERT_TRUE(store_.upsert_device(3, "pc", bytes32_of(1), bytes32_of(2)));
  EXPECT_EQ(raw_.value("SELECT group_id FROM devices"), "NULL");
}

TEST_F(StoreTest, ARecordedDigestOfTheWrongShapeNeverMatches) {
  const Bytes32 key = bytes32_of(0x33);
  ASSERT_TRUE(store_.upsert_device(1, "pc", bytes32_of(1), key));
  const std::string digest = crypto::to_hex(crypto::sha256(ByteView(key)));
  // A 33-byte blob, the digest with one zero byte added, gives Mismatch. A text value or NULL in
  // its place makes check_device_token return an error.
  ASSERT_EQ(raw_.exec("UPDATE devices SET token_hash = x'" + digest + "00'"), "");
  EXPECT_EQ(store_.check_device_token(1, key), DeviceTokenCheck::Mismatch);
  ASSERT_EQ(raw_.exec("UPDATE devices SET token_hash = '" + digest + "'"), "");  // text
  EXPECT_FALSE(store_.check_device_token(1, key));
  ASSERT_EQ(raw_.exec("UPDATE devices SET token_hash = NULL"), "");
  EXPECT_FALSE(store_.check_device_token(1, key));
}

}  // namespace
}  // namespace ov::gateway
