#include "gateway/server/password_checks/async_gate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "admission/source_address.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

/// A stranger's keys at the gate, as the gateway makes them of its address.
asio::awaitable<AsyncGate::Pass> enter_from(AsyncGate& gate, const std::string& address) {
  const asio::ip::address peer = asio::ip::make_address(address);
  return gate.enter(admission::network_of(peer), admission::site_of(peer),
                    admission::source_of(peer));
}

/// Tasks that pass a gate and note, in the order they got through, the address they came
/// from (a user known from its site: "user@site", from its source: "user#source").
class Passers {
 public:
  explicit Passers(AsyncGate& gate) : gate_(gate) {}

  /// Starts a task that waits for a place as a stranger from `address`, notes it and gives
  /// the place back. Returns the task's index.
  std::size_t start(rt::Runtime& runtime, std::string address) {
    return start_as(runtime, address,
                    [address](AsyncGate& gate) { return enter_from(gate, address); });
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

TEST(AsyncGateTest, ASourceWithManyWaitingDelaysOthersByATurnOfItsOwnAtMost) {
  rt::Runtime runtime({.worker_threads = 2});
  AsyncGate gate(1);
  Passers passers(gate);
  // The flood holds the one place and has five more waiting when the other sources come.
  AsyncGate::Pass running = runtime.block_on(enter_from(gate, "2001:db8:1:1::1"));
  for (int i = 0; i < 5; ++i) passers.start(runtime, "2001:db8:1:1::1");
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 5; }, 5s));
  passers.start(runtime, "192.0.2.7");
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 6; }, 5s));
  passers.start(runtime, "198.51.100.1");
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 7; }, 5s));

  running = AsyncGate::Pass();
  ASSERT_TRUE(eventually([&] { return passers.order().size() == 7; }, 5s));
  // The other sources, never served, go in the order they came, taking turns with the flood,
  // which has been served: the first goes first, the second after one of the flood's checks.
  const std::vector<std::string> order = passers.order();
  EXPECT_EQ(order[0], "192.0.2.7");
  EXPECT_EQ(order[1], "2001:db8:1:1::1");
  EXPECT_EQ(order[2], "198.51.100.1");
  EXPECT_EQ(gate.holders(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

/// `addresses` wait one by one, each seen waiting before the next comes, while a stranger from
/// `holder` holds the one place of `gate`; then it lets go. The order they passed in.
std::vector<std::string> passing_order(rt::Runtime& runtime, AsyncGate& gate,
                                       const std::string& holder,
                                       const std::vector<std::string>& addresses) {
  Passers passers(gate);
  AsyncGate::Pass running = runtime.block_on(enter_from(gate, holder));
  for (std::size_t queued = 1; queued <= addresses.size(); ++queued) {
    passers.start(runtime, addresses[queued - 1]);
    EXPECT_TRUE(eventually([&] { return gate.waiting() == queued; }, 5s));
  }
  running = AsyncGate::Pass();
  EXPECT_TRUE(eventually([&] { return passers.order().size() == addresses.size(); }, 5s));
  EXPECT_TRUE(eventually([&] { return gate.holders() == 0; }, 5s));
  return passers.order();
}

TEST(AsyncGateTest, AFreshNetworkOfABusySiteNeverGoesAheadOfASiteThatWaited) {
  rt::Runtime runtime({.worker_threads = 2});
  AsyncGate gate(1);
  // A site checking one /64's sign-in has three fresh /64s waiting, then another site's
  // sign-in comes, then one more fresh /64 of the busy site.
  EXPECT_EQ(passing_order(runtime, gate, "2001:db8:5:0::1",
                          {"2001:db8:5:1::1", "2001:db8:5:2::1", "2001:db8:5:3::1", "127.0.30.1",
                           "2001:db8:5:4::1"}),
            (std::vector<std::string>{"127.0.30.1", "2001:db8:5:1::1", "2001:db8:5:2::1",
                                      "2001:db8:5:3::1", "2001:db8:5:4::1"}));
}

TEST(AsyncGateTest, SourcesWaitingAtOnceTakeTurns) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      {"of two networks", "192.0.2.1", "198.51.100.1"},
      {"of two sites of one network", "2001:db8:5:1::1", "2001:db8:6:1::1"},
      {"of one site", "2001:db8:5:1::1", "2001:db8:5:2::1"},
      {"of one IPv4 site", "192.0.2.1", "192.0.2.2"},
  };
  for (const Case& test : cases) {
    rt::Runtime runtime({.worker_threads = 2});
    AsyncGate gate(1);
    EXPECT_EQ(passing_order(runtime, gate, "203.0.113.1",
                            {test.a, test.a, test.a, test.b, test.b, test.b}),
              (std::vector<std::string>{test.a, test.b, test.a, test.b, test.a, test.b}))
        << test.name;
  }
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

  /// A stranger from 127.0.99.1 takes the place (it is free).
  void hold() { running_ = runtime_.block_on(enter_from(gate_, "127.0.99.1")); }
  /// Moves the clock on by `by` (nothing waits).
  void later(ServedMarks::Clock::duration by) { later_ += by.count(); }
  /// A stranger from `address` waits; returns its index.
  std::size_t stranger(const std::string& address) {
    return seen_waiting(passers_.start(runtime_, address));
  }
  /// A stranger from 127.0.`site`.1 waits; returns its index.
  std::size_t stranger(int site) { return stranger(fmt::format("127.0.{}.1", site)); }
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
    for (int site = 1; site <= 5; ++site) gate.stranger(site);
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

TEST(AsyncGateTest, AUsersOwnSourcesGoBeforeItsSitesAndStrangersKeepTheirShare) {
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

TEST(AsyncGateTest, KnownUsersTakeTurnsWhetherKnownFromTheirSourcesOrTheirSites) {
  GateInUse gate;
  // mallory signs in again and again from her own addresses; alice comes from her site.
  for (int i = 0; i < 8; ++i) gate.known_source("mallory", fmt::format("127.0.40.{}", i % 4 + 1));
  gate.known("alice", "127.0.30.0/24");
  gate.stranger(1);
  const std::vector<std::string> order = gate.pass_all();
  ASSERT_EQ(order.size(), 10u);
  EXPECT_EQ(order[0], "mallory#127.0.40.1");
  EXPECT_EQ(order[1], "alice@127.0.30.0/24");
  EXPECT_EQ(order[AsyncGate::kStrangersTurn - 1], "127.0.1.1");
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
    for (const int site : test.served) {
      gate.stranger(site);
      EXPECT_EQ(gate.pass_all(), std::vector{fmt::format("127.0.{}.1", site)}) << test.name;
      gate.hold();
    }
    gate.later(test.later);
    gate.stranger(1);
    gate.stranger(2);
    EXPECT_EQ(gate.pass_all(), test.order) << test.name;
  }
}

TEST(AsyncGateTest, ANewNetworkGoesAheadOfNewSitesOfABusyOne) {
  struct Case {
    const char* name;
    /// The flood's sites served before, each gone before the next came.
    std::vector<std::string> served;
    /// Who waits, one after the other: new /48s of one /32, then a /48 of another /32.
    std::vector<std::string> waiting;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"the flood's network not served yet",
       {},
       {"2001:db8:1::1", "2001:db8:2::1", "2001:db8:3::1", "2001:db9:1::1"},
       {"2001:db8:1::1", "2001:db9:1::1", "2001:db8:2::1", "2001:db8:3::1"}},
      {"the flood's network served lately",
       {"2001:db8:1::1", "2001:db8:2::1"},
       {"2001:db8:3::1", "2001:db8:4::1", "2001:db8:5::1", "2001:db9:1::1"},
       {"2001:db9:1::1", "2001:db8:3::1", "2001:db8:4::1", "2001:db8:5::1"}},
      {"an IPv4 flood of new /24s of one /16",
       {"127.1.1.1"},
       {"127.1.2.1", "127.1.3.1", "127.2.1.1"},
       {"127.2.1.1", "127.1.2.1", "127.1.3.1"}},
  };
  for (const Case& test : cases) {
    GateInUse gate;
    for (const std::string& site : test.served) {
      gate.stranger(site);
      EXPECT_EQ(gate.pass_all(), std::vector{site}) << test.name;
      gate.hold();
    }
    for (const std::string& address : test.waiting) gate.stranger(address);
    EXPECT_EQ(gate.pass_all(), test.order) << test.name;
  }
}

}  // namespace
}  // namespace ov::gateway
