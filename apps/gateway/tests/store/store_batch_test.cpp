#include "gateway/store/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/tests/store_fixture.h"

namespace ov::gateway {
namespace {

using testing::bytes32_of;
using testing::RawRows;
using testing::StoreTest;

TEST_F(StoreTest, ABatchCommitsOnceAndAFailingJobTakesBackOnlyItsOwnStatements) {
  ASSERT_EQ(raw_.exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_events "
                      "WHEN NEW.action = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  std::vector<std::string> failures;
  std::vector<BatchJob> jobs;
  jobs.emplace_back([](const StoreWrites& writes) {
    return writes.upsert_device(1, "first", bytes32_of(1), bytes32_of(2)).has_value();
  });
  jobs.emplace_back([&](const StoreWrites& writes) {
    if (!writes.audit("b", "kept until the failure", "")) return false;
    auto refused = writes.audit("b", "refused", "");
    if (!refused) failures.push_back(refused.error().chain());
    return refused.has_value();
  });
  jobs.emplace_back([](const StoreWrites& writes) {
    // The first job's row is there to be seen: the jobs run in order in one transaction.
    const std::vector<SeenDevice> seen{{1, testing::kFixtureStart + 9, "renamed"},
                                       {2, testing::kFixtureStart + 9, std::nullopt}};
    return writes.record_seen(seen).has_value() && writes.audit("c", "seen", "").has_value();
  });
  const std::uint64_t before = store_.commits();

  ASSERT_TRUE(store_.write_batch(jobs));
  EXPECT_EQ(store_.commits(), before + 1);
  EXPECT_EQ(failures, std::vector<std::string>{"refused"});
  EXPECT_EQ(raw_.rows("SELECT actor, action FROM audit_events"), (RawRows{{"c", "seen"}}));
  EXPECT_EQ(raw_.rows("SELECT device_id, name, last_seen, created_at FROM devices"),
            (RawRows{{"1", "renamed", "1700000009", "1700000000"}}));
}

}  // namespace
}  // namespace ov::gateway
