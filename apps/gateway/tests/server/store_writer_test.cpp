#include "gateway/server/store_writer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tests/batch_failures.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using testing::BatchFailure;
using testing::bytes32_of;
using testing::kFixtureStart;
using testing::RawDb;
using testing::RawRows;
using testsupport::count_containing;
using testsupport::eventually;

/// A second connection to the database, shared by the callers' tasks: it sees only what
/// was committed.
class Watcher {
 public:
  explicit Watcher(const std::string& path) : raw_(path) {}

  std::string rows_of(const std::string& action) {
    std::lock_guard lock(mutex_);
    return raw_.value(fmt::format("SELECT COUNT(*) FROM audit_events WHERE action = '{}'", action));
  }
  RawDb& raw() { return raw_; }

 private:
  std::mutex mutex_;
  RawDb raw_;
};

/// What a caller heard of its write, and what the database held the moment it heard.
struct Heard {
  std::string outcome;
  std::string rows_then;
};

asio::awaitable<Heard> write_row(StoreWriter* writer, Watcher* watcher, std::string action) {
  auto write = [action](const StoreWrites& writes) { return writes.audit("test", action, ""); };
  Result<void> written = co_await writer->write(std::move(write));
  co_return Heard{written ? "ok" : written.error().chain(), watcher->rows_of(action)};
}

TEST(StoreWriterTest, WritesQueuedTogetherCommitOnceAndEachCallerHearsItsOwnOutcome) {
  testsupport::ScratchDir dir;
  const std::string path = (dir.path() / "gateway.db").string();
  std::shared_ptr<const Store> store = testing::open_shared_store(path);
  Watcher watcher(path);
  ASSERT_EQ(watcher.raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_events WHEN "
                               "NEW.action LIKE 'refused%' BEGIN SELECT RAISE(ABORT, 'no'); END"),
            "");
  rt::Runtime runtime({.worker_threads = 2});
  // A commit at most an hour after the one before: what comes after the first waits for the
  // stop.
  StoreWriter writer(store, std::chrono::hours(1), std::chrono::hours(1));

  // After a quiet spell a write commits at once, and its caller hears of it only then.
  const std::uint64_t at_start = store->commits();
  const Heard first = runtime.block_on(write_row(&writer, &watcher, "first"));
  EXPECT_EQ(first.outcome, "ok");
  EXPECT_EQ(first.rows_then, "1");
  EXPECT_EQ(store->commits(), at_start + 1);

  // Many callers at once, every fifth write failing; one more caller gives up meanwhile.
  constexpr int kCallers = 40;
  std::vector<rt::Task<Heard>> callers;
  for (int i = 0; i < kCallers; ++i) {
    const std::string action = fmt::format("{}-{}", i % 5 == 0 ? "refused" : "kept", i);
    callers.push_back(runtime.spawn(write_row(&writer, &watcher, action)));
  }
  rt::Task<Heard> gone = runtime.spawn(write_row(&writer, &watcher, "caller-gone"));
  ASSERT_TRUE(eventually([&] { return writer.queued() == kCallers + 1; }));
  gone.abort();
  EXPECT_EQ(watcher.rows_of("kept-1"), "0") << "nothing is written before its batch";

  // The stop writes what is queued, in one transaction.
  writer.stop();
  EXPECT_EQ(store->commits(), at_start + 2);
  for (int i = 0; i < kCallers; ++i) {
    auto heard = runtime.block_on(callers[i].join());
    ASSERT_TRUE(heard) << i;
    const bool refused = i % 5 == 0;
    EXPECT_EQ(heard->outcome, refused ? "no" : "ok") << i;
    EXPECT_EQ(heard->rows_then, refused ? "0" : "1") << i;
  }
  EXPECT_EQ(watcher.raw().value("SELECT COUNT(*) FROM audit_events"),
            std::to_string(1 + kCallers - kCallers / 5 + 1));
  EXPECT_EQ(watcher.rows_of("caller-gone"), "1") << "a write outlives its caller";

  // Once stopped, a write is refused at once.
  EXPECT_EQ(runtime.block_on(write_row(&writer, &watcher, "late")).outcome, "存储写入已停止");
}

/// What a caller heard of a write that runs `job`: "ok", or the error.
asio::awaitable<std::string> outcome_of(StoreWriter* writer,
                                        std::function<bool(const StoreWrites&)> job) {
  auto write = [job = std::move(job)](const StoreWrites& writes) -> Result<void> {
    if (!job(writes)) return std::unexpected(Error("the write's own failure"));
    return {};
  };
  Result<void> written = co_await writer->write(std::move(write));
  co_return written ? "ok" : written.error().chain();
}

std::function<bool(const StoreWrites&)> audit_row(std::string action) {
  return
      [action](const StoreWrites& writes) { return writes.audit("test", action, "").has_value(); };
}

/// A write that holds the writer's thread until it is let go, so that the writes queued
/// meanwhile go together in the batch after it. Its row's action is "held".
class HeldWrite {
 public:
  HeldWrite(rt::Runtime& runtime, StoreWriter& writer) : runtime_(runtime) {
    auto hold = [marks = marks_](const StoreWrites& writes) {
      marks->holding = true;
      (void)eventually([&] { return marks->released.load(); }, testing::kWait);
      return writes.audit("test", "held", "").has_value();
    };
    caller_ = runtime.spawn(outcome_of(&writer, hold));
  }

  /// Whether the writer's thread comes to hold it.
  bool holding() const {
    return eventually([&] { return marks_->holding.load(); });
  }
  /// Lets it go: what its caller heard.
  std::string let_go() {
    marks_->released = true;
    return runtime_.block_on(caller_.join()).value_or("not joined");
  }

 private:
  struct Marks {
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
  };
  rt::Runtime& runtime_;
  std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
  rt::Task<std::string> caller_;
};

TEST(StoreWriterTest, EveryCallerOfABatchThatFailsHearsWhyAndTheNextBatchCommits) {
  for (const BatchFailure& failure : testing::batch_failures()) {
    SCOPED_TRACE(failure.name);
    log::testing::Capture log("ov_gateway");
    testsupport::ScratchDir dir;
    const std::string path = (dir.path() / "gateway.db").string();
    const testing::ReleaseRefusal refusal;
    std::shared_ptr<const Store> store = testing::open_shared_store(path);
    Watcher watcher(path);
    ASSERT_EQ(watcher.raw().exec(failure.setup), "");
    rt::Runtime runtime({.worker_threads = 2});
    StoreWriter writer(store, 1ms, 1h);

    // A first write holds the writer's thread until the three callers are queued behind it:
    // they go as one batch.
    HeldWrite held(runtime, writer);
    ASSERT_TRUE(held.holding());
    std::vector<rt::Task<std::string>> callers;
    callers.push_back(runtime.spawn(outcome_of(&writer, audit_row("before"))));
    callers.push_back(runtime.spawn(outcome_of(&writer, failure.set_off)));
    callers.push_back(runtime.spawn(outcome_of(&writer, audit_row("after"))));
    EXPECT_TRUE(eventually([&] { return writer.queued() == callers.size(); }));
    EXPECT_EQ(held.let_go(), "ok");

    std::string heard = failure.error;
    if (failure.throws) heard = "存储写入意外失败" + (heard.empty() ? "" : ": " + heard);
    for (rt::Task<std::string>& caller : callers) EXPECT_EQ(runtime.block_on(caller.join()), heard);
    EXPECT_EQ(watcher.raw().rows("SELECT action FROM audit_events"), (RawRows{{"held"}}));
    EXPECT_EQ(log.contains(heard + "，本批 3 个写入均未落库"), failure.throws);
    // The thread goes on: the next write commits.
    EXPECT_EQ(runtime.block_on(outcome_of(&writer, audit_row("next"))), "ok");
    EXPECT_EQ(watcher.raw().rows("SELECT action FROM audit_events"), (RawRows{{"held"}, {"next"}}));
  }
}

/// A write's value whose move throws once `refused` is set: its answer cannot be made.
struct Unmovable {
  explicit Unmovable(std::shared_ptr<std::atomic<bool>> refused) : refused(std::move(refused)) {}
  Unmovable(Unmovable&& other) : refused(other.refused) {
    if (*refused) throw std::runtime_error("the answer would not move");
  }
  Unmovable(const Unmovable&) = delete;
  Unmovable& operator=(const Unmovable&) = delete;
  Unmovable& operator=(Unmovable&&) = delete;
  ~Unmovable() = default;

  std::shared_ptr<std::atomic<bool>> refused;
};

asio::awaitable<std::string> unmovable_outcome(
    StoreWriter* writer, std::function<Result<Unmovable>(const StoreWrites&)> operation) {
  Result<Unmovable> written = co_await writer->write(std::move(operation));
  co_return written ? "ok" : written.error().chain();
}

TEST(StoreWriterTest, AWriteWhoseAnswerCannotBeMadeTellsItsCallerWhyAndTheWriterGoesOn) {
  testsupport::ScratchDir dir;
  const std::string path = (dir.path() / "gateway.db").string();
  std::shared_ptr<const Store> store = testing::open_shared_store(path);
  Watcher watcher(path);
  rt::Runtime runtime({.worker_threads = 2});
  StoreWriter writer(store, 1ms, 1h);
  HeldWrite held(runtime, writer);
  ASSERT_TRUE(held.holding());

  // Its value is made within the batch; the write after it, in the same batch, then refuses
  // the value's move, which the answer needs.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  auto unanswerable = [refused](const StoreWrites& writes) -> Result<Unmovable> {
    if (auto written = writes.audit("test", "unanswerable", ""); !written) {
      return std::unexpected(written.error());
    }
    return Unmovable(refused);
  };
  rt::Task<std::string> unanswered = runtime.spawn(unmovable_outcome(&writer, unanswerable));
  ASSERT_TRUE(eventually([&] { return writer.queued() == 1; }));
  auto refuse_moves = [refused](const StoreWrites& writes) {
    refused->store(true);
    return writes.audit("test", "after", "").has_value();
  };
  rt::Task<std::string> after = runtime.spawn(outcome_of(&writer, refuse_moves));
  ASSERT_TRUE(eventually([&] { return writer.queued() == 2; }));
  EXPECT_EQ(held.let_go(), "ok");

  EXPECT_EQ(runtime.block_on(unanswered.join()).value_or("not joined"),
            "存储写入意外失败: the answer would not move");
  EXPECT_EQ(runtime.block_on(after.join()).value_or("not joined"), "ok");
  // The batch committed: only the answer failed.
  EXPECT_EQ(watcher.raw().rows("SELECT action FROM audit_events"),
            (RawRows{{"held"}, {"unanswerable"}, {"after"}}));
  EXPECT_EQ(runtime.block_on(outcome_of(&writer, audit_row("next"))), "ok");
}

/// Notes the thread that destroys it.
struct UnwoundOn {
  std::shared_ptr<std::atomic<std::thread::id>> where;
  ~UnwoundOn() {
    if (where) where->store(std::this_thread::get_id());
  }
};

/// A caller that holds `probe` while it waits for its write of `operation`.
asio::awaitable<void> wait_holding(StoreWriter* writer,
                                   std::function<Result<void>(const StoreWrites&)> operation,
                                   UnwoundOn probe) {
  (void)co_await writer->write(std::move(operation));
  (void)probe;
}

// The writer answers a caller while the caller's runtime ends (its workers gone, its blocking
// jobs waited for): the caller is unwound by that end, on its thread, never on the writer's,
// where what the caller owns (a gateway's state, and the writer with it) would go on beside
// the end of what it uses.
TEST(StoreWriterTest, ACallerAnsweredWhileItsRuntimeEndsIsUnwoundByThatEndNotOnTheWritersThread) {
  testsupport::ScratchDir dir;
  const std::string path = (dir.path() / "gateway.db").string();
  StoreWriter writer(testing::open_shared_store(path), 1ms, 1h);
  auto unwound_on = std::make_shared<std::atomic<std::thread::id>>();
  auto written_on = std::make_shared<std::atomic<std::thread::id>>();
  {
    std::atomic<bool> released{false};
    std::latch job_began(1);
    rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
    // The caller's write holds the writer's thread until the runtime's end has begun.
    auto held = [&released, written_on](const StoreWrites& writes) -> Result<void> {
      written_on->store(std::this_thread::get_id());
      (void)eventually([&] { return released.load(); }, testing::kSlowWait);
      return writes.audit("test", "held", "");
    };
    rt::Task<void> caller = runtime.spawn(wait_holding(&writer, held, UnwoundOn{unwound_on}));
    ASSERT_TRUE(eventually([&] { return written_on->load() != std::thread::id(); }));
    // A blocking job holds the end at its wait for the pool. Once the end has begun (the
    // caller counts as aborted then), the write is let go and answered.
    rt::post_blocking(runtime.executor(), [caller = caller.core(), &released, &writer, &job_began] {
      job_began.count_down();
      while (!caller->is_finished()) std::this_thread::yield();
      released = true;
      writer.stop();
    });
    job_began.wait();
  }
  EXPECT_NE(written_on->load(), std::this_thread::get_id());
  EXPECT_EQ(unwound_on->load(), std::this_thread::get_id());
}

/// A store whose devices 1, 2 and 3 have rows, and a writer on it that writes the devices
/// seen every 20 ms.
class SeenWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::uint32_t id : {1, 2, 3}) {
      ASSERT_TRUE(store_->upsert_device(id, "pc", bytes32_of(1), bytes32_of(2)));
    }
  }

  /// Each device's last-seen time, by id.
  RawRows last_seen() { return raw_.rows("SELECT device_id, last_seen FROM devices"); }

  static RawRows all_seen_at(std::int64_t at) {
    const std::string text = std::to_string(at);
    return {{"1", text}, {"2", text}, {"3", text}};
  }

  log::testing::Capture log_{"ov_gateway"};
  testsupport::ScratchDir dir_;
  std::string path_ = (dir_.path() / "gateway.db").string();
  std::shared_ptr<const Store> store_ =
      testing::open_shared_store(path_, [] { return kFixtureStart; });
  RawDb raw_{path_};
  StoreWriter writer_{store_, 1ms, 20ms};
};

TEST_F(SeenWriterTest, ADeviceWhoseRowFailsIsDroppedAloneWithOneLineForItsJob) {
  ASSERT_EQ(raw_.exec("CREATE TRIGGER refuse BEFORE UPDATE ON devices WHEN NEW.device_id = 2 "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  for (const std::uint32_t id : {1, 2, 3}) writer_.note_seen(id, kFixtureStart + 5);
  EXPECT_TRUE(eventually([&] {
    return last_seen() == RawRows{{"1", "1700000005"}, {"2", "1700000000"}, {"3", "1700000005"}};
  }));
  // Device 2 is not put back: a later job, which writes device 1 again, leaves it out.
  writer_.note_seen(1, kFixtureStart + 9);
  EXPECT_TRUE(eventually([&] {
    return last_seen()[0] == std::vector<std::string>{"1", "1700000009"};
  }));
  writer_.stop();
  EXPECT_EQ(count_containing(log_, "台设备的最近在线时间落库失败"), 1u);
  EXPECT_TRUE(log_.contains(
      "1 台设备的最近在线时间落库失败，已放弃（设备下次心跳时重写），首个错误: refused"));
}

TEST_F(SeenWriterTest, ABatchThatFailsPutsEveryDeviceBackForTheNextPeriod) {
  ASSERT_EQ(raw_.exec("CREATE TRIGGER roll_back BEFORE UPDATE ON devices WHEN NEW.device_id = 2 "
                      "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END"),
            "");
  for (const std::uint32_t id : {1, 2, 3}) writer_.note_seen(id, kFixtureStart + 5);
  ASSERT_TRUE(log_.wait_for("3 台设备的最近在线时间落库失败，下个周期重写", testing::kWait));
  EXPECT_EQ(last_seen(), all_seen_at(kFixtureStart));
  // Once the cause is gone, a later period writes them all.
  ASSERT_EQ(raw_.exec("DROP TRIGGER roll_back"), "");
  EXPECT_TRUE(eventually([&] { return last_seen() == all_seen_at(kFixtureStart + 5); }));
}

}  // namespace
}  // namespace ov::gateway
