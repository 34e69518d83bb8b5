/*
 * Tests three other runtime primitives from coroutines and plain threads. The oneshot carries at
 * most one value, or for void a signal that stays readable; its sender can retry after a failed
 * construction. A watch keeps only the newest value and reports changes not yet seen, even after
 * the sender is gone. A mailbox holds one slot where a newer put replaces an older one, and it
 * keeps its value after close.
 */
#include "runtime/oneshot.h"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mailbox.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "runtime/watch.h"

namespace ov::rt {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTest, DeliversTheValueFromAPlainThread) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); });
  EXPECT_EQ(rt.block_on(rx.recv()), "hello");
  sender.join();
  // The value has been taken, so the spent oneshot now reads as Closed.
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);
}

TEST(OneShotTest, DroppedSenderWakesTheReceiver) {
  Runtime rt({.worker_threads = 2});
  {
    auto [tx, rx] = oneshot<int>();
    auto waiter = rt.spawn([](OneShotReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
      co_return co_await rx.recv();
    }(std::move(rx)));
    std::thread dropper([tx = std::move(tx)]() mutable { auto drop = std::move(tx); });
    dropper.join();
    auto got = rt.block_on(waiter.join());
    ASSERT_TRUE(got);
    // The join succeeds, but recv yields an empty optional because the sender was dropped unsent.
    EXPECT_FALSE(got->has_value());
  }
  {
    auto [tx, rx] = oneshot<void>();
    { auto drop = std::move(tx); }
    // For a void oneshot, recv gives a false result when the sender was dropped.
    EXPECT_FALSE(rt.block_on(rx.recv()));
    EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);
  }
}

TEST(OneShotTest, SignalWithoutValueStaysFired) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = oneshot<void>();
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Empty);
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send());
  // A oneshot sender succeeds once; a second send reports false.
  EXPECT_FALSE(tx.send());  // used
  EXPECT_TRUE(rt.block_on(rx.recv()));
  EXPECT_TRUE(rt.block_on(rx.recv()));
  // Unlike a valued oneshot, a fired void signal can be received again and again.
  EXPECT_TRUE(rx.try_recv().value());
}

/// A value whose making throws when asked to.
struct Fragile {
  explicit Fragile(bool fail) {
    if (fail) throw std::runtime_error("not made");
  }
};

TEST(OneShotTest, AValueThatCannotBeMadeLeavesTheSenderToSendAgainOrToBeDropped) {
  Runtime rt({.worker_threads = 2});
  for (const bool send_again : {true, false}) {
    SCOPED_TRACE(send_again ? "sent again" : "dropped");
    auto [tx, rx] = oneshot<Fragile>();
    auto waiter = rt.spawn([](OneShotReceiver<Fragile> rx) -> asio::awaitable<bool> {
      co_return (co_await rx.recv()).has_value();
    }(std::move(rx)));
    // Building the value throws inside send, and the exception reaches the caller.
    EXPECT_THROW(tx.send(true), std::runtime_error);
    // Were it spent, the waiting receiver would never hear of it.
    ASSERT_FALSE(tx.is_closed());
    if (send_again) {
      EXPECT_TRUE(tx.send(false));
    } else {
      auto drop = std::move(tx);
    }
    auto got = rt.block_on(waiter.join());
    ASSERT_TRUE(got);
    // The receiver gets a value only when the retry succeeded; otherwise the drop wakes it with
    // none.
    EXPECT_EQ(*got, send_again);
  }
}

TEST(OneShotTest, SendToDroppedReceiverFails) {
  auto [tx, rx] = oneshot<int>();
  { auto drop = std::move(rx); }
  // Dropping the receiver marks the sender closed, so send fails.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(WatchTest, ReceiversSeeTheLatestValueAndTheClose) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = watch<int>(0);
  // subscribe() adds another receiver that tracks its own unseen changes.
  auto other = tx.subscribe();
  EXPECT_EQ(rx.borrow(), 0);
  auto waiter = rt.spawn([](WatchReceiver<int> rx) -> asio::awaitable<int> {
    EXPECT_TRUE(co_await rx.changed());
    co_return rx.borrow();
  }(rx));
  tx.send(1);
  EXPECT_EQ(rt.block_on(waiter.join()).value(), 1);
  // Two sends before a look: one change, the newest value.
  tx.send(2);
  tx.send(3);
  // Sends 2 and 3 collapse into one change, with the newest value.
  EXPECT_TRUE(rt.block_on(other.changed()));
  EXPECT_EQ(other.borrow(), 3);
  // No new send after the last look, so changed() does not finish and with_timeout gives up.
  auto no_change = rt.block_on(with_timeout(10ms, other.changed()));
  EXPECT_FALSE(no_change);
  EXPECT_EQ(tx.borrow(), 3);
  // A change not yet seen is still reported after the sender is gone; then the close.
  tx.send(4);
  { auto drop = std::move(tx); }
  EXPECT_TRUE(rt.block_on(other.changed()));
  EXPECT_EQ(other.borrow(), 4);
  // With the pending change already seen and the sender gone, changed() now reports false.
  EXPECT_FALSE(rt.block_on(other.changed()));
  EXPECT_TRUE(other.is_closed());
}

TEST(MailboxTest, SecondPutReplacesTheFirst) {
  Mailbox<std::string> box;
  EXPECT_FALSE(box.has_value());
  // put returns false when the slot was empty and true when it replaced a value.
  EXPECT_FALSE(box.put("first"));
  EXPECT_TRUE(box.put("second"));
  EXPECT_TRUE(box.has_value());
  EXPECT_EQ(box.try_take(), "second");
  EXPECT_FALSE(box.try_take().has_value());
}

TEST(MailboxTest, CloseRefusesPutsAndKeepsTheValue) {
  Runtime rt({.worker_threads = 2});
  Mailbox<int> box;
  // A copy refers to the same mailbox, so it compares equal and its close affects both.
  auto copy = box;
  EXPECT_TRUE(copy == box);
  EXPECT_FALSE(box.put(1));
  copy.close();
  EXPECT_FALSE(box.put(2));
  // The value put before close can still be taken; after it, take yields nullopt.
  EXPECT_EQ(rt.block_on(box.take()), 1);
  EXPECT_EQ(rt.block_on(box.take()), std::nullopt);
  EXPECT_TRUE(box.is_closed());
}

// Puts from many plain threads while a task takes: every value is either taken once,
// replaced once (put returned true), or left in the slot; and a thread's values are taken in
// the order it put them.
TEST(MailboxTest, PutsFromManyThreadsKeepOnlyTheNewest) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 20000;
  Runtime rt({.worker_threads = 4});
  Mailbox<std::pair<int, int>> box;
  std::atomic<int> replaced{0};
  auto taker = rt.spawn([](Mailbox<std::pair<int, int>> box) -> asio::awaitable<std::vector<int>> {
    std::vector<int> last(kThreads, -1);
    int taken = 0;
    bool ordered = true;
    while (auto v = co_await box.take()) {
      // Each thread puts rising numbers, so a taken value that is not above that thread's last one
      // breaks the order.
      if (v->second <= last[v->first]) ordered = false;
      last[v->first] = v->second;
      ++taken;
    }
    co_return std::vector<int>{taken, ordered ? 1 : 0};
  }(box));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, box, &replaced]() mutable {
      for (int i = 0; i < kPerThread; ++i) {
        if (box.put({t, i})) replaced.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The value left in the slot is taken before close, so it is counted once, as left rather than
  // taken.
  auto last = box.try_take();
  int left = last ? 1 : 0;
  box.close();
  auto result = rt.block_on(taker.join()).value();
  // Every put is counted exactly once: taken by the task, replaced by a later put, or left in the
  // slot.
  EXPECT_EQ(result[0] + replaced.load() + left, kThreads * kPerThread);
  EXPECT_EQ(result[1], 1);
  if (last) {
    EXPECT_EQ(last->second, kPerThread - 1);  // the newest of the last thread to put
  }
}

}  // namespace
}  // namespace ov::rt
