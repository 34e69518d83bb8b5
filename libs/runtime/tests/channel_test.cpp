/*
 * Tests bounded and unbounded channels by driving them from coroutines on a Runtime, from plain
 * threads, or from both together. They check how a channel ends: on the last sender's drop, on the
 * receiver's close or drop, and on a weight overflow. They check that refused items come back to
 * the caller, and that back-pressure and per-sender order hold under many producer threads. They
 * also cover timed blocking receives and racing ready() waits with `||`.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/unbounded_channel.h"

namespace ov::rt {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, DrainsQueuedItemsAfterLastSenderDropped) {
  Runtime rt({.worker_threads = 2});
  // The same drain scenario runs once on an unbounded channel and once on a bounded one.
  for (bool bounded : {false, true}) {
    std::vector<int> got = rt.block_on([](bool bounded) -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      if (bounded) {
        // Capacity 8 holds all three items, so try_send never meets Full here.
        auto [tx, rx] = channel<int>(8);
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(tx.try_send(i));
        { auto drop = std::move(tx); }
        while (auto item = co_await rx.recv()) got.push_back(*item);
        // After the drain, try_recv reports Closed rather than Empty, because no sender is left.
        EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);
      } else {
        auto [tx, rx] = unbounded_channel<int>();
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(tx.send(i));
        { auto drop = std::move(tx); }
        while (auto item = co_await rx.recv()) got.push_back(*item);
        EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);
      }
      co_return got;
    }(bounded));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3})) << "bounded=" << bounded;
  }
}

TEST(ChannelTest, WeighedChannelOverflowsDroppingWhatIsQueued) {
  auto weigh = [](const std::string& s) { return s.size(); };
  // The weight limit is 10 and an item weighs its length; the unary plus turns the capture-less
  // lambda into a function pointer.
  auto [tx, rx] = unbounded_channel<std::string>(10, +weigh);
  ASSERT_TRUE(tx.send("abcd"));
  ASSERT_TRUE(tx.send("efgh"));
  // Taking an item gives its weight back.
  EXPECT_EQ(rx.try_recv().value(), "abcd");
  // Trace: 4 + 4 = 8 queued; taking "abcd" leaves 4; "ijkl" brings it back to 8.
  ASSERT_TRUE(tx.send("ijkl"));
  // The empty string weighs 0, so it fits even at 8 of 10.
  EXPECT_TRUE(tx.send(""));
  EXPECT_FALSE(tx.overflowed());

  // 8 queued + 3 > 10: refused, the queue is dropped and the channel ends.
  auto refused = tx.send("xyz");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, SendFailure::Closed);
  EXPECT_EQ(refused.error().item, "xyz");
  EXPECT_TRUE(tx.overflowed());
  EXPECT_TRUE(tx.is_closed());
  // The overflow dropped the queued "efgh", "ijkl" and "": the receiver sees Closed at once, not
  // those items.
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);
  // An overflowed channel stays closed, so even a light item is refused.
  EXPECT_FALSE(tx.send("a"));

  // A sender waiting for the end is woken by the overflow.
  Runtime rt({.worker_threads = 1});
  // Limit 1: "too long" weighs 8, so the very first send overflows.
  auto [tx2, rx2] = unbounded_channel<std::string>(1, +weigh);
  auto waiter = rt.spawn([](UnboundedSender<std::string> tx) -> asio::awaitable<bool> {
    co_await tx.closed();
    co_return tx.overflowed();
  }(tx2));
  EXPECT_FALSE(tx2.send("too long"));
  // value_or(false) turns an aborted or failed join into a plain test failure instead of a throw.
  EXPECT_EQ(rt.block_on(waiter.join()).value_or(false), true);
}

TEST(ChannelTest, BoundedWeighedChannelIsFullByCountAndOverflowsByWeight) {
  auto weigh = [](const std::string& s) { return s.size(); };
  {
    // Capacity 2 by count, with a weight limit of 100 that these one-letter items never reach.
    auto [tx, rx] = channel<std::string>(2, 100, +weigh);
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(tx.try_send("b"));
    // Two items: full, which gives the item back and leaves the channel open.
    auto full = tx.try_send("c");
    ASSERT_FALSE(full);
    // Full is the count limit and leaves the channel usable, unlike a weight overflow, which
    // closes it.
    EXPECT_EQ(full.error().reason, SendFailure::Full);
    EXPECT_FALSE(tx.is_closed());
  }
  auto [tx, rx] = channel<std::string>(8, 10, +weigh);
  ASSERT_TRUE(tx.try_send("abcdef"));
  // 6 + 5 > 10: the channel overflows though it has room for more items.
  auto heavy = tx.try_send("ghijk");
  ASSERT_FALSE(heavy);
  // A weight overflow on a bounded channel is reported as Closed, the same as on an unbounded one.
  EXPECT_EQ(heavy.error().reason, SendFailure::Closed);
  EXPECT_TRUE(tx.overflowed());
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);
}

TEST(ChannelTest, ReceiverCloseRefusesSendsButDrains) {
  auto [tx, rx] = unbounded_channel<std::string>();
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  EXPECT_FALSE(tx.is_closed());
  // Closing from the receiver side refuses new sends but keeps what is already queued.
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.send("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, SendFailure::Closed);
  EXPECT_EQ(refused.error().item, "c");
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.blocking_recv().value(), "b");
  // Once the queue is drained after close, try_recv reports Closed and blocking_recv returns at
  // once with no value instead of waiting.
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);
  EXPECT_FALSE(rx.blocking_recv().has_value());
}

TEST(ChannelTest, LastSenderDropWakesWaitingReceiver) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = unbounded_channel<int>();
  // A copy is a second sender, so the channel stays open until both are dropped.
  auto copy = tx;
  auto reader = rt.spawn([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    co_return got;
  }(std::move(rx)));
  { auto drop = std::move(tx); }
  ASSERT_TRUE(copy.send(7));  // still open: one sender is left
  { auto drop = std::move(copy); }
  // The reader's loop ends only after the last sender, `copy`, is gone.
  auto got = rt.block_on(reader.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<int>{7});
}

TEST(ChannelTest, ReceiverDropFailsSendsWithItemBack) {
  Runtime rt({.worker_threads = 2});
  // A move-only item proves it comes back, not a copy.
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  // Capacity 1 is now used up, so the task's send below must wait.
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  auto waiting = rt.spawn([](Sender<std::unique_ptr<int>> tx) -> asio::awaitable<int> {
    auto r = co_await tx.send(std::make_unique<int>(2));  // full: waits for room
    EXPECT_FALSE(r);
    if (r) co_return -1;
    EXPECT_EQ(r.error().reason, SendFailure::Closed);
    co_return *r.error().item;
  }(tx));
  // A second task waits on closed(); dropping the receiver must wake it as well as the waiting
  // send.
  auto closed = rt.spawn(
      [](Sender<std::unique_ptr<int>> tx) -> asio::awaitable<void> { co_await tx.closed(); }(tx));
  { auto drop = std::move(rx); }
  EXPECT_EQ(rt.block_on(waiting.join()).value(), 2);
  EXPECT_TRUE(rt.block_on(closed.join()));
  // With the receiver gone, try_send and blocking_send fail at once and hand their item back.
  auto sync = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().reason, SendFailure::Closed);
  EXPECT_EQ(*sync.error().item, 3);
  auto blocking = tx.blocking_send(std::make_unique<int>(4));
  ASSERT_FALSE(blocking);
  EXPECT_EQ(*blocking.error().item, 4);
}

TEST(ChannelTest, BoundedBackPressure) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, SendFailure::Full);
  EXPECT_EQ(full.error().item, 3);

  // This task and the thread below each send one more item into the full channel and must wait.
  auto sender = rt.spawn([](Sender<int> tx) -> asio::awaitable<bool> {
    co_return static_cast<bool>(co_await tx.send(3));
  }(tx));
  std::thread blocked([tx = tx]() mutable { EXPECT_TRUE(tx.blocking_send(4)); });
  // Both wait for room; each recv makes room for one of them.
  std::vector<int> got;
  // The first two receives take the queued 1 and 2; each receive frees one slot for a waiting
  // sender.
  for (int i = 0; i < 4; ++i) got.push_back(rx.blocking_recv().value());
  blocked.join();
  EXPECT_TRUE(rt.block_on(sender.join()).value());
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 2);
  // Only the last two are sorted: the order between the two waiting senders is not fixed.
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got[2], 3);
  EXPECT_EQ(got[3], 4);
  // Empty, not Closed: `tx` in this scope is still alive.
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Empty);
}

TEST(ChannelTest, ManyPlainThreadsDeliverExactlyOnceInPerSenderOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  Runtime rt({.worker_threads = 4});
  // Capacity 0 stands for an unbounded channel here; 16 selects a bounded one with blocking sends.
  for (std::size_t capacity : {std::size_t{0}, std::size_t{16}}) {
    struct Item {
      int thread;
      int seq;
    };
    std::vector<std::thread> threads;
    Receiver<Item> rx;
    // Checks that each thread's items arrive in sequence; returns the next expected sequence per
    // thread, with the total appended.
    auto consume = [](Receiver<Item> rx) -> asio::awaitable<std::vector<int>> {
      std::vector<int> next(kThreads, 0);
      int total = 0;
      while (auto item = co_await rx.recv()) {
        EXPECT_EQ(item->seq, next[item->thread]) << "thread " << item->thread;
        next[item->thread] = item->seq + 1;
        ++total;
      }
      next.push_back(total);
      co_return next;
    };
    if (capacity == 0) {
      // Only the threads' copies of the sender outlive this block, so the channel closes once
      // every thread has finished.
      auto [tx, r] = unbounded_channel<Item>();
      rx = std::move(r);
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, tx]() mutable {
          for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.send(Item{t, i}));
        });
      }
    } else {
      auto [tx, r] = channel<Item>(capacity);
      rx = std::move(r);
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, tx]() mutable {
          for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.blocking_send(Item{t, i}));
        });
      }
    }
    // The consumer starts after the threads; with capacity 16 they block on the full channel until
    // it drains.
    auto task = rt.spawn(consume(std::move(rx)));
    for (auto& t : threads) t.join();
    auto result = rt.block_on(task.join()).value();
    // A next expected sequence of kPerThread means that thread's items all arrived, each once, in
    // order.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(result[t], kPerThread) << "capacity " << capacity;
    EXPECT_EQ(result.back(), kThreads * kPerThread) << "capacity " << capacity;
  }
}

TEST(ChannelTest, SenderIdentityFollowsTheChannel) {
  auto a = unbounded_channel<int>();
  auto b = unbounded_channel<int>();
  auto a2 = a.sender;
  // Copies compare equal and share their channel; senders of separate channels do not.
  EXPECT_TRUE(a2 == a.sender);
  EXPECT_TRUE(a2.same_channel(a.sender));
  EXPECT_FALSE(a.sender == b.sender);
  // A default-constructed sender has no channel and matches no real sender.
  EXPECT_FALSE(UnboundedSender<int>() == a.sender);
  auto c = channel<int>(1);
  auto c2 = c.sender;
  EXPECT_TRUE(c2 == c.sender);
  EXPECT_TRUE(Sender<int>().is_closed());
}

TEST(ChannelTest, BlockingRecvForTimesOutThenSeesClose) {
  auto [tx, rx] = channel<int>(1);
  auto start = std::chrono::steady_clock::now();
  // No item arrives, so the wait ends with Timeout after at least 20ms.
  EXPECT_EQ(rx.blocking_recv_for(20ms).error(), RecvFailure::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.blocking_recv_for(20ms).value(), 5);
  std::thread closer([tx = std::move(tx)]() mutable { auto drop = std::move(tx); });
  // The drop on another thread wakes this wait with Closed long before its 10s limit.
  EXPECT_EQ(rx.blocking_recv_for(10s).error(), RecvFailure::Closed);
  closer.join();
}

// ready() takes nothing, so racing two of them with `||` loses no item even when both
// channels are fed from plain threads at full speed.
TEST(ChannelTest, ReadyRacedWithOperatorOrLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kPerSide = 20000;
  Runtime rt({.worker_threads = 4});
  auto a = unbounded_channel<int>();
  auto b = unbounded_channel<int>();
  std::thread ta([tx = a.sender]() mutable {
    for (int i = 0; i < kPerSide; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::thread tb([tx = b.sender]() mutable {
    for (int i = 0; i < kPerSide; ++i) ASSERT_TRUE(tx.send(i));
  });
  { auto drop = std::move(a.sender); }
  { auto drop = std::move(b.sender); }
  // The two moved-out senders above were dropped, so each channel closes once its thread's copy is
  // gone.
  int total = rt.block_on([](Receiver<int>* ra, Receiver<int>* rb) -> asio::awaitable<int> {
    int total = 0;
    bool a_open = true;
    bool b_open = true;
    while (a_open || b_open) {
      if (a_open && b_open) {
        // `||` finishes when either side is ready and cancels the other; since ready() takes
        // nothing, that cancel loses no item.
        co_await (ra->ready() || rb->ready());
      } else if (a_open) {
        co_await ra->ready();
      } else {
        co_await rb->ready();
      }
      // Both receivers are drained after each wake, since either one may hold items.
      for (auto* rx : {ra, rb}) {
        for (;;) {
          auto item = rx->try_recv();
          if (item) {
            ++total;
            continue;
          }
          // Only Closed retires a side; Empty just ends the drain until the next ready().
          if (item.error() == RecvFailure::Closed) (rx == ra ? a_open : b_open) = false;
          break;
        }
      }
    }
    co_return total;
  }(&a.receiver, &b.receiver));
  ta.join();
  tb.join();
  EXPECT_EQ(total, 2 * kPerSide);
}

}  // namespace
}  // namespace ov::rt
