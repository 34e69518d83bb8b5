#include "gateway/server/async_gate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tests/support/eventually.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

/// Tasks that pass a gate and note, in the order they got through, the key they came with.
class Passers {
 public:
  explicit Passers(AsyncGate& gate) : gate_(gate) {}

  /// Starts a task that waits for a place as `key`, notes it and gives the place back.
  void start(rt::Runtime& runtime, std::string key) {
    tasks_.push_back(runtime.spawn(pass(std::move(key))));
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  asio::awaitable<void> pass(std::string key) {
    AsyncGate::Pass held = co_await gate_.enter(key);
    std::lock_guard lock(mutex_);
    order_.push_back(std::move(key));
  }

  AsyncGate& gate_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<rt::Task<void>> tasks_;
};

TEST(AsyncGateTest, ASourceWithManyWaitingDelaysAnotherOnlyByWhatRuns) {
  rt::Runtime runtime({.worker_threads = 2});
  AsyncGate gate(1);
  Passers passers(gate);
  // The flood holds the one place and has five more waiting when the other source comes.
  AsyncGate::Pass running = runtime.block_on(gate.enter("2001:db8:1:1::/64"));
  for (int i = 0; i < 5; ++i) passers.start(runtime, "2001:db8:1:1::/64");
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 5; }, 5s));
  passers.start(runtime, "192.0.2.7");
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 6; }, 5s));
  passers.start(runtime, "198.51.100.1");
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 7; }, 5s));

  running = AsyncGate::Pass();
  ASSERT_TRUE(eventually([&] { return passers.order().size() == 7; }, 5s));
  // The other sources go first, in the order they came; the flood's own in its turns.
  const std::vector<std::string> order = passers.order();
  EXPECT_EQ(order[0], "192.0.2.7");
  EXPECT_EQ(order[1], "198.51.100.1");
  EXPECT_EQ(gate.holders(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(AsyncGateTest, SourcesWaitingAtOnceTakeTurns) {
  rt::Runtime runtime({.worker_threads = 2});
  AsyncGate gate(1);
  Passers passers(gate);
  AsyncGate::Pass running = runtime.block_on(gate.enter("c"));
  std::size_t queued = 0;
  for (const char* key : {"a", "a", "a", "b", "b", "b"}) {
    passers.start(runtime, key);
    ++queued;
    ASSERT_TRUE(eventually([&] { return gate.waiting() == queued; }, 5s));
  }
  running = AsyncGate::Pass();
  ASSERT_TRUE(eventually([&] { return passers.order().size() == 6; }, 5s));
  EXPECT_EQ(passers.order(), (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
}

}  // namespace
}  // namespace ov::gateway
