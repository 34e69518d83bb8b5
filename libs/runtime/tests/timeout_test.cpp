/*
 * Tests for with_timeout on the runtime's channels. It returns Elapsed with the text "deadline has
 * elapsed" when the deadline wins, the value when the operation finishes first, and Elapsed when
 * an operation turns its cancellation into an error value. Other exceptions pass through, items
 * racing the deadline are never lost, and an abort of the caller unwinds instead of reading as
 * elapsed. Coroutines run through block_on, and plain threads act as producers where a send from
 * outside the runtime is needed.
 */
#include "runtime/timeout.h"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime/unbounded_channel.h"

namespace ov::rt {
namespace {

using namespace std::chrono_literals;

TEST(TimeoutTest, ElapsedCarriesTheFixedText) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = unbounded_channel<int>();
  auto start = std::chrono::steady_clock::now();
  auto result = rt.block_on(with_timeout(20ms, rx.recv()));
  // The timer never fires early: at least the full 20 ms passed before the result.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "deadline has elapsed");
  // The channel is untouched and still works.
  ASSERT_TRUE(tx.send(1));
  // The cancelled recv consumed nothing and did not close the channel, so an item sent afterwards
  // is there to take.
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(TimeoutTest, CompletingOperationGivesItsValue) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = unbounded_channel<std::string>();
  ASSERT_TRUE(tx.send("queued"));
  // The item is already queued, so recv finishes before the deadline. The outer expected is the
  // timeout's; the inner one is recv's own result.
  auto queued = rt.block_on(with_timeout(1s, rx.recv()));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->value(), "queued");

  auto later = rt.block_on(
      [](UnboundedSender<std::string> tx, Receiver<std::string>* rx) -> asio::awaitable<bool> {
        // Sends from a plain OS thread while the coroutine waits, so the item arrives from outside
        // the runtime.
        std::thread feeder([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("later")); });
        auto got = co_await with_timeout(10s, rx->recv());
        // `got` already holds the item, so the send is done; the join only waits for the thread to
        // exit.
        feeder.join();
        co_return got && got->value() == "later";
      }(tx, &rx));
  EXPECT_TRUE(later);

  // A void operation that ends in time gives an empty, successful expected.
  auto unit = rt.block_on(with_timeout(1s, sleep_for(1ms)));
  EXPECT_TRUE(unit);
}

TEST(TimeoutTest, ErrorValueAfterTheDeadlineReadsAsElapsed) {
  Runtime rt({.worker_threads = 2});
  // An operation that turns its own cancellation into an error value, as the frame reader
  // does, still reports the deadline.
  auto swallowing = []() -> asio::awaitable<std::expected<int, std::string>> {
    try {
      co_await sleep_for(1h);
    } catch (const std::system_error& e) {
      co_return std::unexpected(std::string("cancelled"));
    }
    co_return 1;
  };
  // The deadline passed and the result holds an error, so with_timeout reports Elapsed instead of
  // "cancelled".
  auto late = rt.block_on(with_timeout(10ms, swallowing()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "deadline has elapsed");

  // An error that the operation returns before the deadline is its own.
  auto early =
      rt.block_on(with_timeout(1h, []() -> asio::awaitable<std::expected<int, std::string>> {
        // Returned at once, before any deadline, so the operation's own error comes back inside a
        // successful outer result.
        co_return std::unexpected(std::string("refused"));
      }()));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->error(), "refused");
}

TEST(TimeoutTest, OtherExceptionsPropagate) {
  Runtime rt({.worker_threads = 2});
  EXPECT_THROW((void)rt.block_on(with_timeout(1h,
                                              []() -> asio::awaitable<void> {
                                                // Not an operation_aborted system_error, so
                                                // with_timeout rethrows it to the caller.
                                                throw std::runtime_error("bug");
                                                co_return;
                                              }())),
               std::runtime_error);
}

// Items arrive right around the receiver's deadline, again and again: every item sent is
// received exactly once and in order; none is lost to a timer that won the race.
TEST(TimeoutTest, ItemsRacingTheDeadlineAreNeverLost) {
  // Runs once over an unbounded channel (capacity 0) and once over a bounded channel of 4, filled
  // by blocking sends from a plain thread.
  constexpr int kItems = 4000;
  Runtime rt({.worker_threads = 4});
  for (std::size_t capacity : {std::size_t{0}, std::size_t{4}}) {
    std::thread producer;
    Receiver<int> rx;
    if (capacity == 0) {
      auto ch = unbounded_channel<int>();
      rx = std::move(ch.receiver);
      producer = std::thread([tx = std::move(ch.sender)]() mutable {
        for (int i = 0; i < kItems; ++i) {
          // The delay is i*37 % 150 microseconds: i=3 gives 111, i=5 gives 35. Gaps vary between 0
          // and 149 µs against an 80 µs deadline, so arrivals fall on both sides of the timer.
          std::this_thread::sleep_for(std::chrono::microseconds(i * 37 % 150));
          ASSERT_TRUE(tx.send(i));
        }
      });
    } else {
      auto ch = channel<int>(capacity);
      rx = std::move(ch.receiver);
      producer = std::thread([tx = std::move(ch.sender)]() mutable {
        for (int i = 0; i < kItems; ++i) {
          std::this_thread::sleep_for(std::chrono::microseconds(i * 37 % 150));
          ASSERT_TRUE(tx.blocking_send(i));
        }
      });
    }
    struct Tally {
      int received = 0;
      int elapsed = 0;
      bool in_order = true;
    };
    auto tally = rt.block_on([](Receiver<int>* rx) -> asio::awaitable<Tally> {
      Tally t;
      for (;;) {
        // Each receive gets 80 µs before it is cancelled.
        auto r = co_await with_timeout(std::chrono::microseconds(80), rx->recv());
        // A timed-out recv took nothing, so the loop just tries again.
        if (!r) {
          ++t.elapsed;
          continue;
        }
        // The channel closes once the producer thread's lambda, and with it the sender, is
        // destroyed.
        if (!r->has_value()) break;  // closed and drained
        // Items are sent as 0, 1, 2, …, so the next item must equal the count received so far.
        if (**r != t.received) t.in_order = false;
        ++t.received;
      }
      co_return t;
    }(&rx));
    producer.join();
    EXPECT_EQ(tally.received, kItems) << "capacity " << capacity;
    EXPECT_TRUE(tally.in_order) << "capacity " << capacity;
    // At least one timeout must happen, or the run never tested the race.
    EXPECT_GT(tally.elapsed, 0) << "the deadline never raced; capacity " << capacity;
  }
}

// Aborting the task that awaits with_timeout unwinds it with operation_aborted and is not turned
// into Elapsed.
TEST(TimeoutTest, CallerAbortIsNotReportedAsElapsed) {
  Runtime rt({.worker_threads = 2});
  auto started = oneshot<void>();
  auto outcome = std::make_shared<std::atomic<int>>(0);  // 1 = returned, 2 = unwound
  auto task = rt.spawn([](OneShotSender<void> started,
                          std::shared_ptr<std::atomic<int>> outcome) -> asio::awaitable<void> {
    started.send();
    try {
      // Neither the one-hour deadline nor the two-hour sleep can end this; only the abort does.
      auto r = co_await with_timeout(1h, sleep_for(2h));
      outcome->store(1);
    } catch (const std::system_error&) {
      outcome->store(2);
      // Rethrown so the task ends as aborted, which the join below checks.
      throw;
    }
  }(std::move(started.sender), outcome));
  EXPECT_TRUE(rt.block_on(started.receiver.recv()));
  task.abort();
  EXPECT_TRUE(rt.block_on(task.join()).error().is_aborted());
  EXPECT_EQ(outcome->load(), 2);
}

}  // namespace
}  // namespace ov::rt
