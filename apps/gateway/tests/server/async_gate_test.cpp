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
/// from (a known pair: "user@site").
class Passers {
 public:
  explicit Passers(AsyncGate& gate) : gate_(gate) {}

  /// Starts a task that waits for a place as `source` of `site` (its own site when none),
  /// notes it and gives the place back. Returns the task's index.
  std::size_t start(rt::Runtime& runtime, std::string source, std::string site = {}) {
    if (site.empty()) site = source;
    tasks_.push_back(runtime.spawn(pass(std::move(site), std::move(source))));
    return tasks_.size() - 1;
  }
  /// The same for the known pair of `user` and `site`.
  std::size_t start_known(rt::Runtime& runtime, std::string user, std::string site) {
    tasks_.push_back(runtime.spawn(pass_known(std::move(user), std::move(site))));
    return tasks_.size() - 1;
  }
  /// Cancels the task `index` and waits for its end.
  void cancel(rt::Runtime& runtime, std::size_t index) {
    tasks_[index].abort();
    EXPECT_TRUE(runtime.block_on(tasks_[index].join()).error().is_aborted());
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  asio::awaitable<void> pass(std::string site, std::string source) {
    AsyncGate::Pass held = co_await gate_.enter(site, source);
    note(std::move(source));
  }
  asio::awaitable<void> pass_known(std::string user, std::string site) {
    AsyncGate::Pass held = co_await gate_.enter_known(user, site);
    note(user + "@" + site);
  }
  void note(std::string passer) {
    std::lock_guard lock(mutex_);
    order_.push_back(std::move(passer));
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

/// A gate of one place held by a stranger, and waiters started one by one, each seen waiting
/// before the next comes.
class GateInUse {
 public:
  GateInUse() : running_(runtime_.block_on(gate_.enter("127.0.99.0/24", "127.0.99.1"))) {}

  /// A stranger from 127.0.`network`.1 waits; returns its index.
  std::size_t stranger(int network) {
    return seen_waiting(passers_.start(runtime_, fmt::format("127.0.{}.1", network),
                                       fmt::format("127.0.{}.0/24", network)));
  }
  /// The known pair of `user` and `site` waits; returns its index.
  std::size_t known(const std::string& user, const std::string& site) {
    return seen_waiting(passers_.start_known(runtime_, user, site));
  }
  /// Cancels the waiter `index`.
  void cancel(std::size_t index) {
    passers_.cancel(runtime_, index);
    --queued_;
    EXPECT_EQ(gate_.waiting(), queued_);
  }
  /// Lets the holder go; the order in which the waiters then passed, the gate empty again.
  std::vector<std::string> pass_all() {
    running_ = AsyncGate::Pass();
    EXPECT_TRUE(eventually([&] { return passers_.order().size() == queued_; }, 5s));
    EXPECT_TRUE(eventually([&] { return gate_.holders() == 0; }, 5s));
    EXPECT_EQ(gate_.waiting(), 0u);
    return passers_.order();
  }

 private:
  std::size_t seen_waiting(std::size_t index) {
    ++queued_;
    EXPECT_TRUE(eventually([&] { return gate_.waiting() == queued_; }, 5s));
    return index;
  }

  rt::Runtime runtime_{{.worker_threads = 2}};
  AsyncGate gate_{1};
  Passers passers_{gate_};
  AsyncGate::Pass running_;
  std::size_t queued_ = 0;
};

TEST(AsyncGateTest, AKnownPairGoesAheadOfEveryStrangerWaiting) {
  GateInUse gate;
  for (int network = 1; network <= 5; ++network) gate.stranger(network);
  gate.known("alice", "127.0.0.0/24");
  EXPECT_EQ(gate.pass_all(),
            (std::vector<std::string>{"alice@127.0.0.0/24", "127.0.1.1", "127.0.2.1", "127.0.3.1",
                                      "127.0.4.1", "127.0.5.1"}));
}

TEST(AsyncGateTest, StrangersKeepTheirShareOfAFloodUnderAKnownPair) {
  GateInUse gate;
  constexpr std::size_t kFlood = 2 * AsyncGate::kStrangersTurn;
  for (std::size_t i = 0; i < kFlood; ++i) gate.known("alice", "a");
  gate.stranger(1);
  gate.stranger(2);
  const std::vector<std::string> order = gate.pass_all();
  ASSERT_EQ(order.size(), kFlood + 2);
  EXPECT_EQ(order[AsyncGate::kStrangersTurn - 1], "127.0.1.1");
  EXPECT_EQ(order[2 * AsyncGate::kStrangersTurn - 1], "127.0.2.1");
}

TEST(AsyncGateTest, KnownPairsTakeTurnsByUserThenBySite) {
  GateInUse gate;
  for (int i = 0; i < 3; ++i) gate.known("alice", "a");
  gate.known("bob", "a");
  gate.known("alice", "b");
  EXPECT_EQ(gate.pass_all(),
            (std::vector<std::string>{"alice@a", "bob@a", "alice@b", "alice@a", "alice@a"}));
}

TEST(AsyncGateTest, AWaiterCancelledInEitherLineLeavesNoTrace) {
  GateInUse gate;
  const std::size_t known = gate.known("alice", "a");
  gate.stranger(1);
  const std::size_t stranger = gate.stranger(2);
  gate.cancel(known);
  gate.cancel(stranger);
  EXPECT_EQ(gate.pass_all(), (std::vector<std::string>{"127.0.1.1"}));
}

}  // namespace
}  // namespace ov::gateway
