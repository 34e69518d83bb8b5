#include "gateway/server/memory_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "tests/support/eventually.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

constexpr auto kPeriod = 10ms;

class MemoryReturnTest : public ::testing::Test {
 protected:
  /// One connection let in and ended at once.
  void end_one_connection() {
    auto place = counts_->admit();
    ASSERT_TRUE(place.has_value());
  }
  /// Ends a connection at each look until `trimmed` holds: the task counts only the ends
  /// after its own start, which the test cannot see.
  template <class Pred>
  bool end_connections_until(Pred trimmed) {
    return eventually([&] {
      end_one_connection();
      return trimmed();
    });
  }
  /// The trims counted after `looks` more periods.
  std::size_t trims_after(int looks) const {
    std::this_thread::sleep_for(kPeriod * looks);
    return trims_->load();
  }

  std::shared_ptr<admission::Ledger> counts_ = admission::Ledger::create({8, 4, 4, 8});
  std::shared_ptr<std::atomic<std::size_t>> trims_ = std::make_shared<std::atomic<std::size_t>>(0);
  // One worker: a trim that held it would hold every task.
  rt::Runtime runtime_{{.worker_threads = 1}};
  rt::AbortOnDrop<void> task_;
};

TEST_F(MemoryReturnTest, OneTrimAfterConnectionsEndAndNoneUntilMoreHaveEnded) {
  task_ = rt::AbortOnDrop<void>(
      runtime_.spawn(memory_return_task(counts_, kPeriod, [trims = trims_] { ++*trims; })));
  EXPECT_EQ(trims_after(20), 0u) << "trimmed with nothing ended";
  ASSERT_TRUE(end_connections_until([&] { return trims_->load() >= 1; }));
  const std::size_t trims = trims_after(20);
  EXPECT_LE(trims, 2u) << "one trim for the ends before it, one for those during it";
  EXPECT_EQ(trims_after(20), trims) << "trimmed again with no more ended";
  end_one_connection();
  ASSERT_TRUE(eventually([&] { return trims_->load() == trims + 1; }));
  EXPECT_EQ(trims_after(20), trims + 1) << "trimmed again with no more ended";
}

TEST_F(MemoryReturnTest, ATrimHoldsNoWorkerOfTheRuntime) {
  std::promise<void> release;
  auto trimming = std::make_shared<std::atomic<bool>>(false);
  task_ = rt::AbortOnDrop<void>(runtime_.spawn(
      memory_return_task(counts_, kPeriod, [trimming, released = release.get_future().share()] {
        trimming->store(true);
        released.wait();
      })));
  ASSERT_TRUE(end_connections_until([&] { return trimming->load(); }));
  // While the trim runs, another task gets the runtime's one worker.
  auto other = std::async(std::launch::async, [this] {
    return runtime_.block_on([]() -> asio::awaitable<int> { co_return 7; }());
  });
  const bool ran = other.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ran) << "a task waited for the trim";
  EXPECT_EQ(other.get(), 7);
}

}  // namespace
}  // namespace ov::gateway
