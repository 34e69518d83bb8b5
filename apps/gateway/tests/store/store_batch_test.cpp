/*
 * Checks how Store::write_batch runs a list of BatchJob callbacks in one transaction. The jobs run
 * in order against a StoreWrites. A job that returns false has its own statements taken back,
 * while the others commit together in a single commit. A failure of the batch itself keeps nothing
 * and leaves the connection ready for the next write. SQLite triggers, created through a second
 * raw connection, force chosen statements to fail. record_seen is checked to keep or refuse each
 * device's row on its own, reporting how many were refused and the first error.
 */
#include "gateway/store/store.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "gateway/tests/batch_failures.h"
#include "gateway/tests/store_fixture.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using testing::BatchFailure;
using testing::bytes32_of;
using testing::RawDb;
using testing::RawRows;
using testing::StoreTest;

TEST_F(StoreTest, ABatchCommitsOnceAndAFailingJobTakesBackOnlyItsOwnStatements) {
  // The trigger aborts any audit row whose action is 'refused', so the second job's second write
  // fails after its first write has already gone in.
  ASSERT_EQ(raw_.exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_events "
                      "WHEN NEW.action = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  std::vector<std::string> failures;
  std::vector<BatchJob> jobs;
  jobs.emplace_back([](const StoreWrites& writes) {
    return writes.upsert_device(1, "first", bytes32_of(1), bytes32_of(2)).has_value();
  });
  // This job returns false after one successful write. The final audit table shows that its 'kept
  // until the failure' row was taken back, while the first and third jobs stay.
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
    // Device 2 has no row, and a count of 0 shows that a missing device is not counted as a
    // failure.
    auto recorded = writes.record_seen(seen);
    return recorded && recorded->count == 0 && writes.audit("c", "seen", "").has_value();
  });
  // commits() lets the test see that three jobs cost exactly one commit.
  const std::uint64_t before = store_.commits();

  // The batch as a whole succeeds even though one of its jobs returned false.
  ASSERT_TRUE(store_.write_batch(jobs));
  EXPECT_EQ(store_.commits(), before + 1);
  EXPECT_EQ(failures, std::vector<std::string>{"refused"});
  EXPECT_EQ(raw_.rows("SELECT actor, action FROM audit_events"), (RawRows{{"c", "seen"}}));
  // created_at stays at the fixture start, 1700000000, while last_seen moves to start + 9 and the
  // name passed to record_seen replaces 'first'.
  EXPECT_EQ(raw_.rows("SELECT device_id, name, last_seen, created_at FROM devices"),
            (RawRows{{"1", "renamed", "1700000009", "1700000000"}}));
}

/// What a batch came to: "ok", its error, or "threw: " and what the exception said.
std::string outcome_of(const Store& store, std::vector<BatchJob>& jobs) {
  // Exceptions are turned into text, so a failure kind that throws out of write_batch can be
  // compared in the same way as one that returns an error.
  try {
    auto written = store.write_batch(jobs);
    return written ? "ok" : written.error().chain();
  } catch (const std::exception& e) {
    return std::string("threw: ") + e.what();
  } catch (...) {
    return "threw: ";
  }
}

TEST(StoreBatchFailureTest, ABatchThatFailsLeavesNothingOfItsJobsAndTheNextOneCommits) {
  // Each failure kind gets a fresh database file, so no trigger or state from an earlier kind
  // carries over.
  for (const BatchFailure& failure : testing::batch_failures()) {
    SCOPED_TRACE(failure.name);
    testsupport::ScratchDir dir;
    const std::string path = (dir.path() / "gateway.db").string();
    const testing::ReleaseRefusal refusal;
    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error().chain();
    RawDb raw(path);
    // failure.setup prepares the database through the raw connection so that failure.set_off, the
    // middle job, fails in the way this kind names.
    ASSERT_EQ(raw.exec(failure.setup), "");

    std::vector<BatchJob> jobs;
    jobs.emplace_back([](const StoreWrites& writes) {
      return writes.upsert_device(1, "pc", bytes32_of(1), bytes32_of(2)).has_value() &&
             writes.audit("test", "before", "").has_value();
    });
    jobs.emplace_back(failure.set_off);
    jobs.emplace_back(
        [](const StoreWrites& writes) { return writes.audit("test", "after", "").has_value(); });
    const std::uint64_t commits = store->commits();
    // Unlike a job returning false, these failures fail the whole batch. Nothing is committed, so
    // the first job's device and its 'before' audit row are gone as well.
    EXPECT_EQ(outcome_of(*store, jobs), failure.throws ? "threw: " + failure.error : failure.error);
    EXPECT_EQ(store->commits(), commits);
    EXPECT_EQ(raw.rows("SELECT action FROM audit_events"), RawRows{});
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM devices"), "0");

    // The connection is left outside any transaction: a plain write commits at once...
    store->audit("test", "plain", "");
    EXPECT_EQ(raw.rows("SELECT action FROM audit_events"), (RawRows{{"plain"}}));
    // ...and the next batch commits.
    std::vector<BatchJob> next;
    next.emplace_back(
        [](const StoreWrites& writes) { return writes.audit("test", "next", "").has_value(); });
    EXPECT_EQ(outcome_of(*store, next), "ok");
    EXPECT_EQ(raw.rows("SELECT action FROM audit_events"), (RawRows{{"plain"}, {"next"}}));
  }
}

TEST_F(StoreTest, EachDevicesLastSeenRowStandsOrFailsOnItsOwn) {
  for (const std::uint32_t id : {1, 2, 3}) {
    ASSERT_TRUE(store_.upsert_device(id, "pc", bytes32_of(1), bytes32_of(2)));
  }
  // Device 2 is refused before its row changes, or after (a failure that keeps what its
  // statement did so far): either way its row stays as it was.
  ASSERT_EQ(raw_.exec("CREATE TRIGGER refuse_name BEFORE UPDATE ON devices "
                      "WHEN NEW.device_id = 2 AND NEW.name = 'before' "
                      "BEGIN SELECT RAISE(ABORT, 'refused before'); END;"
                      "CREATE TRIGGER refuse_after AFTER UPDATE ON devices "
                      "WHEN NEW.device_id = 2 AND NEW.name = 'after' "
                      "BEGIN SELECT RAISE(FAIL, 'refused after'); END"),
            "");
  for (const char* refused : {"before", "after"}) {
    SCOPED_TRACE(refused);
    // Each pass uses its own time, start + 10 and then start + 20, so the expected rows show that
    // devices 1 and 3 were updated again in the second pass.
    const std::int64_t at = testing::kFixtureStart + (refused[0] == 'b' ? 10 : 20);
    // Device 1 keeps its name when none is given; device 9 has no row.
    const std::vector<SeenDevice> seen{
        {1, at, std::nullopt}, {2, at, refused}, {9, at, "none"}, {3, at, "renamed"}};
    // The job stores record_seen's result here so the test can check the refusal count and the
    // first error after write_batch returns.
    std::optional<Result<SeenFailures>> recorded;
    std::vector<BatchJob> jobs;
    jobs.emplace_back([&](const StoreWrites& writes) {
      recorded = writes.record_seen(seen);
      return recorded->has_value();
    });
    ASSERT_TRUE(store_.write_batch(jobs));
    ASSERT_TRUE(recorded && *recorded);
    // Only device 2 is refused; device 9, which has no row, is not counted.
    EXPECT_EQ((*recorded)->count, 1u);
    ASSERT_TRUE((*recorded)->first);
    EXPECT_EQ((*recorded)->first->chain(), std::string("refused ") + refused);
    // Device 2 keeps its fixture-start last_seen under both ABORT and FAIL, so each device's
    // update is undone on its own. Device 1 keeps 'pc' because its name was nullopt.
    EXPECT_EQ(raw_.rows("SELECT device_id, name, last_seen, created_at FROM devices"),
              (RawRows{{"1", "pc", std::to_string(at), "1700000000"},
                       {"2", "pc", "1700000000", "1700000000"},
                       {"3", "renamed", std::to_string(at), "1700000000"}}));
  }
}

}  // namespace
}  // namespace ov::gateway
