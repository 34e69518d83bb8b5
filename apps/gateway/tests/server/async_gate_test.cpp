#include "gateway/server/async_gate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <functional>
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
/// from (a user known from its site: "user@site", from its source: "user#source").
class Passers {
 public:
  explicit Passers(AsyncGate& gate) : gate_(gate) {}

  /// Starts a task that waits for a place as `source` of `site` (its own site when none),
  /// notes it and gives the place back. Returns the task's index.
  std::size_t start(rt::Runtime& runtime, std::string source, std::string site = {}) {
    if (site.empty()) site = source;
    return start_as(runtime, source,
                    [site, source](AsyncGate& gate) { return gate.enter(site, source); });
  }
  /// The same for `user` known from `site`.
  std::size_t start_known_site(rt::Runtime& runtime, std::string user, std::string site) {
    return start_as(runtime, user + "@" + site,
                    [user, site](AsyncGate& gate) { return gate.enter_known_site(user, site); });
  }
  /// The same for `user` known from `source`.
  std::size_t start_known_source(rt::Runtime& runtime, std::string user, std::string source) {
    return start_as(runtime, user + "#" + source, [user, source](AsyncGate& gate) {
      return gate.enter_known_source(user, source);
    });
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
  using Entry = std::function<asio::awaitable<AsyncGate::Pass>(AsyncGate&)>;

  std::size_t start_as(rt::Runtime& runtime, std::string passer, Entry entry) {
    tasks_.push_back(runtime.spawn(pass(std::move(passer), std::move(entry))));
    return tasks_.size() - 1;
  }
  asio::awaitable<void> pass(std::string passer, Entry entry) {
    AsyncGate::Pass held = co_await entry(gate_);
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
/// before the next comes. Strangers' last turns are kept by the fixture's own clock, which
/// stands still until the test moves it on.
class GateInUse {
 public:
  explicit GateInUse(ServedMemoryPolicy memory = {})
      : gate_(1, memory, [this] {
          return ServedMarks::Clock::time_point() + 1000h + ServedMarks::Clock::duration(later_);
        }) {
    hold();
  }

  /// A stranger of 127.0.99.0/24 takes the place (it is free).
  void hold() { running_ = runtime_.block_on(gate_.enter("127.0.99.0/24", "127.0.99.1")); }
  /// Moves the clock on by `by` (nothing waits).
  void later(ServedMarks::Clock::duration by) { later_ += by.count(); }
  /// A stranger from 127.0.`network`.1 waits; returns its index.
  std::size_t stranger(int network) {
    return seen_waiting(passers_.start(runtime_, fmt::format("127.0.{}.1", network),
                                       fmt::format("127.0.{}.0/24", network)));
  }
  /// `user` known from `site` waits; returns its index.
  std::size_t known(const std::string& user, const std::string& site) {
    return seen_waiting(passers_.start_known_site(runtime_, user, site));
  }
  /// `user` known from `source` waits; returns its index.
  std::size_t known_source(const std::string& user, const std::string& source) {
    return seen_waiting(passers_.start_known_source(runtime_, user, source));
  }
  /// Cancels the waiter `index`.
  void cancel(std::size_t index) {
    passers_.cancel(runtime_, index);
    --queued_;
    EXPECT_EQ(gate_.waiting(), queued_ - passed_);
  }
  /// Lets the holder go; the order in which the waiters then passed, the gate empty again.
  std::vector<std::string> pass_all() {
    running_ = AsyncGate::Pass();
    EXPECT_TRUE(eventually([&] { return passers_.order().size() == queued_; }, 5s));
    EXPECT_TRUE(eventually([&] { return gate_.holders() == 0; }, 5s));
    EXPECT_EQ(gate_.waiting(), 0u);
    const std::vector<std::string> order = passers_.order();
    const std::vector<std::string> passed(order.begin() + static_cast<std::ptrdiff_t>(passed_),
                                          order.end());
    passed_ = order.size();
    return passed;
  }

 private:
  std::size_t seen_waiting(std::size_t index) {
    ++queued_;
    EXPECT_TRUE(eventually([&] { return gate_.waiting() == queued_ - passed_; }, 5s));
    return index;
  }

  rt::Runtime runtime_{{.worker_threads = 2}};
  /// Read under the gate's mutex, moved on while nothing waits.
  std::atomic<ServedMarks::Clock::rep> later_{0};
  AsyncGate gate_;
  Passers passers_{gate_};
  AsyncGate::Pass running_;
  /// Waiters started and not cancelled, and those of them that passed.
  std::size_t queued_ = 0;
  std::size_t passed_ = 0;
};

TEST(AsyncGateTest, AKnownPairGoesAheadOfEveryStrangerWaiting) {
  for (const bool by_source : {false, true}) {
    GateInUse gate;
    for (int network = 1; network <= 5; ++network) gate.stranger(network);
    const std::string alice = by_source ? "alice#127.0.0.1" : "alice@127.0.0.0/24";
    if (by_source) {
      gate.known_source("alice", "127.0.0.1");
    } else {
      gate.known("alice", "127.0.0.0/24");
    }
    EXPECT_EQ(gate.pass_all(), (std::vector<std::string>{alice, "127.0.1.1", "127.0.2.1",
                                                         "127.0.3.1", "127.0.4.1", "127.0.5.1"}))
        << alice;
  }
}

TEST(AsyncGateTest, KnownSourcesGoBeforeKnownSitesWhichGoBeforeStrangersWhoKeepTheirShare) {
  GateInUse gate;
  // Guesses under alice's name from her site queue first; she comes from her own source last.
  gate.stranger(1);
  for (int i = 0; i < 4; ++i) gate.known("alice", "127.0.0.0/24");
  gate.stranger(2);
  gate.known_source("alice", "127.0.0.1");
  gate.known_source("alice", "127.0.0.1");
  static_assert(AsyncGate::kStrangersTurn == 4);
  EXPECT_EQ(gate.pass_all(),
            (std::vector<std::string>{"alice#127.0.0.1", "alice#127.0.0.1", "alice@127.0.0.0/24",
                                      "127.0.1.1", "alice@127.0.0.0/24", "alice@127.0.0.0/24",
                                      "alice@127.0.0.0/24", "127.0.2.1"}));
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

TEST(AsyncGateTest, AWaiterCancelledInAnyLineLeavesNoTrace) {
  GateInUse gate;
  const std::size_t by_source = gate.known_source("alice", "127.0.0.1");
  const std::size_t by_site = gate.known("alice", "a");
  gate.stranger(1);
  const std::size_t stranger = gate.stranger(2);
  gate.cancel(by_source);
  gate.cancel(by_site);
  gate.cancel(stranger);
  EXPECT_EQ(gate.pass_all(), (std::vector<std::string>{"127.0.1.1"}));
}

TEST(AsyncGateTest, AStrangerServedLatelyGoesAfterOneNotServedLately) {
  constexpr auto kKeep = 5min;
  struct Case {
    const char* name;
    std::size_t marks;
    /// The strangers of these /24s served one at a time, each gone before the next comes.
    std::vector<int> served;
    /// How long after them the stranger of 127.0.1.0/24 waits again, a new one of
    /// 127.0.2.0/24 behind it.
    ServedMarks::Clock::duration later;
    std::vector<std::string> order;
  };
  const std::vector<std::string> newcomer_first{"127.0.2.1", "127.0.1.1"};
  const std::vector<std::string> as_they_came{"127.0.1.1", "127.0.2.1"};
  const Case cases[] = {
      {"served lately", 64, {1}, 0s, newcomer_first},
      {"just before its mark goes", 64, {1}, kKeep - 1ns, newcomer_first},
      {"once its mark has gone", 64, {1}, kKeep, as_they_came},
      {"its mark put out by newer ones", 4, {1, 3, 4, 5, 6}, 0s, as_they_came},
      {"its mark the newest of many", 4, {3, 4, 5, 6, 1}, 0s, newcomer_first},
  };
  for (const Case& test : cases) {
    GateInUse gate({.keep = kKeep, .marks = test.marks});
    for (const int network : test.served) {
      gate.stranger(network);
      EXPECT_EQ(gate.pass_all(), std::vector{fmt::format("127.0.{}.1", network)}) << test.name;
      gate.hold();
    }
    gate.later(test.later);
    gate.stranger(1);
    gate.stranger(2);
    EXPECT_EQ(gate.pass_all(), test.order) << test.name;
  }
}

}  // namespace
}  // namespace ov::gateway
