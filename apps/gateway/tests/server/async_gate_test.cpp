#include "gateway/server/async_gate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tests/support/eventually.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

/// Tasks that pass a gate and note, in the order they got through, the source they came
/// from.
class Passers {
 public:
  explicit Passers(AsyncGate& gate) : gate_(gate) {}

  /// Starts a task that waits for a place as `source` of `site` (its own site when none),
  /// notes it and gives the place back.
  void start(rt::Runtime& runtime, std::string source, std::string site = {}) {
    if (site.empty()) site = source;
    tasks_.push_back(runtime.spawn(pass(std::move(site), std::move(source))));
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  asio::awaitable<void> pass(std::string site, std::string source) {
    AsyncGate::Pass held = co_await gate_.enter(site, source);
    std::lock_guard lock(mutex_);
    order_.push_back(std::move(source));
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
  AsyncGate::Pass running = runtime.block_on(gate.enter("2001:db8:1::/48", "2001:db8:1:1::/64"));
  for (int i = 0; i < 5; ++i) passers.start(runtime, "2001:db8:1:1::/64", "2001:db8:1::/48");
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

TEST(AsyncGateTest, AFreshNetworkOfABusySiteNeverGoesAheadOfASiteThatWaited) {
  rt::Runtime runtime({.worker_threads = 2});
  AsyncGate gate(1);
  Passers passers(gate);
  // A site checking one network's sign-in has three fresh networks waiting, then another
  // site's sign-in comes, then one more fresh network of the busy site.
  const std::string busy = "2001:db8:5::/48";
  AsyncGate::Pass running = runtime.block_on(gate.enter(busy, "2001:db8:5:0::/64"));
  std::size_t queued = 0;
  const auto start = [&](const std::string& source, const std::string& site) {
    passers.start(runtime, source, site);
    ++queued;
    ASSERT_TRUE(eventually([&] { return gate.waiting() == queued; }, 5s));
  };
  for (int n = 1; n <= 3; ++n) start(fmt::format("2001:db8:5:{}::/64", n), busy);
  start("127.0.30.1", "127.0.30.0/24");
  start("2001:db8:5:4::/64", busy);

  running = AsyncGate::Pass();
  ASSERT_TRUE(eventually([&] { return passers.order().size() == 5; }, 5s));
  EXPECT_EQ(passers.order(),
            (std::vector<std::string>{"127.0.30.1", "2001:db8:5:1::/64", "2001:db8:5:2::/64",
                                      "2001:db8:5:3::/64", "2001:db8:5:4::/64"}));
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
