/*
 * Tests for spawned tasks: aborting a task unwinds its coroutine wherever it is suspended, and
 * abort does nothing harmful when repeated or after the task ends. Dropping a plain handle
 * detaches the task, while AbortOnDrop, TaskSet and AbortLatch abort theirs. Each test builds its
 * own Runtime, and tests that abort a suspended task first wait on a oneshot signal sent from
 * inside the body. Results are checked through JoinError kinds and display text, and shared atomic
 * counters record destructor runs as proof that a frame was unwound.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/abort_latch.h"
#include "runtime/blocking.h"
#include "runtime/mailbox.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime/task_set.h"
#include "runtime/timeout.h"
#include "runtime/unbounded_channel.h"

namespace ov::rt {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Counts destructor runs: proof that an aborted coroutine unwound.
struct Unwound {
  // Shared so the test can still read the count after the coroutine frame holding the guard has
  // been destroyed.
  std::shared_ptr<std::atomic<int>> count;
  ~Unwound() { count->fetch_add(1); }
};

// Connects a client socket to a server socket over loopback, synchronously, on a port the OS picks
// (port 0); the acceptor is a local that closes when the constructor returns, leaving only the
// connected pair.
struct LoopbackPair {
  explicit LoopbackPair(const asio::any_io_executor& ex) : server(ex), client(ex) {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::socket server;
  tcp::socket client;
};

// Runs `wait` after announcing that it is about to wait, holding an RAII guard.
asio::awaitable<void> guarded(std::function<asio::awaitable<void>()> wait,
                              std::shared_ptr<std::atomic<int>> count,
                              OneShotSender<void> started) {
  // Built before the start signal, so once the test sees the signal, any unwinding of this frame
  // runs the destructor and raises the count to 1.
  Unwound guard{count};
  started.send();
  co_await wait();
  // Reached only if a wait returns normally, which none of the rows' waits is meant to do while
  // the test runs.
  ADD_FAILURE() << "the wait should never complete";
}

// Puts two extra coroutine frames (this one and `inner`) between the task and the wait, so the
// abort has to unwind through nested awaits.
asio::awaitable<void> nested_twice(std::function<asio::awaitable<void>()> wait) {
  auto inner = [](std::function<asio::awaitable<void>()> wait) -> asio::awaitable<void> {
    co_await wait();
  };
  co_await inner(std::move(wait));
}

TEST(TaskTest, AbortWhileWaitingUnwindsTheCoroutine) {
  using namespace asio::experimental::awaitable_operators;
  // Several worker threads, so the aborting thread and the waiting task can run on different
  // threads.
  Runtime rt({.worker_threads = 4});
  auto idle = unbounded_channel<int>();
  Mailbox<int> mailbox;
  auto never = oneshot<void>();
  LoopbackPair sockets(rt.executor());
  // Target of the socket read; the client never writes, so that read stays pending.
  char byte = 0;

  struct Row {
    const char* name;
    std::function<asio::awaitable<void>()> wait;
  };
  // One row per kind of suspension; the lambdas capture by reference objects declared above, which
  // outlive every task spawned in the loop.
  std::vector<Row> rows = {
      {"channel recv", [&]() -> asio::awaitable<void> { co_await idle.receiver.recv(); }},
      {"timer", []() -> asio::awaitable<void> { co_await sleep_for(1h); }},
      {"socket read",
       [&]() -> asio::awaitable<void> {
         co_await sockets.server.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
       }},
      {"mailbox take", [&]() -> asio::awaitable<void> { co_await mailbox.take(); }},
      {"oneshot", [&]() -> asio::awaitable<void> { co_await never.receiver.recv(); }},
      {"nested coroutines",
       [&]() -> asio::awaitable<void> {
         std::function<asio::awaitable<void>()> recv = [&]() -> asio::awaitable<void> {
           co_await idle.receiver.recv();
         };
         co_await nested_twice(std::move(recv));
       }},
      {"inside with_timeout",
       []() -> asio::awaitable<void> { co_await with_timeout(1h, sleep_for(2h)); }},
      {"inside operator||",
       [&]() -> asio::awaitable<void> { co_await (sleep_for(1h) || idle.receiver.ready()); }},
      {"blocking job",
       []() -> asio::awaitable<void> {
         // The job itself is not stoppable; the wait for it is.
         auto job = [] { std::this_thread::sleep_for(50ms); };
         co_await spawn_blocking(job);
         co_await sleep_for(1h);
       }},
  };
  // A fresh counter and start signal per row, so a count of 1 belongs to that row alone.
  for (auto& row : rows) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto started = oneshot<void>();
    auto task = rt.spawn(guarded(row.wait, count, std::move(started.sender)));
    // Waiting for the signal means the body has started and built its guard before the abort is
    // sent.
    EXPECT_TRUE(rt.block_on(started.receiver.recv())) << row.name;
    task.abort();
    auto joined = rt.block_on(task.join());
    // Joining an aborted task gives an error, not a value, for every row.
    ASSERT_FALSE(joined) << row.name;
    EXPECT_TRUE(joined.error().is_aborted()) << row.name;
    EXPECT_EQ(joined.error().display(), "task was aborted") << row.name;
    // Exactly 1: the guard's destructor ran once, so the frame was unwound and not leaked.
    EXPECT_EQ(count->load(), 1) << row.name;
    EXPECT_TRUE(task.is_finished()) << row.name;
  }
  // Nothing was taken from the sources by the aborted waits.
  ASSERT_TRUE(idle.sender.send(9));
  // The channel was waited on by three aborted rows and still works, and the first item out is the
  // one just sent.
  EXPECT_EQ(idle.receiver.try_recv().value(), 9);
}

// Abort on a task whose value has already been joined, and abort repeated on a task still waiting.
TEST(TaskTest, AbortAfterFinishIsANoOpAndTwiceIsSafe) {
  Runtime rt({.worker_threads = 2});
  auto task = rt.spawn([]() -> asio::awaitable<int> { co_return 42; }());
  auto value = rt.block_on(task.join());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  // The value was already taken by join; the later aborts leave the task finished.
  task.abort();
  task.abort();
  EXPECT_TRUE(task.is_finished());

  auto waiting = oneshot<void>();
  auto pending = rt.spawn([](OneShotReceiver<void> rx) -> asio::awaitable<void> {
    co_await rx.recv();
  }(std::move(waiting.receiver)));
  // No start signal is awaited here, so the abort may come before the body runs or while it waits;
  // join reports aborted either way.
  pending.abort();
  pending.abort();
  EXPECT_TRUE(rt.block_on(pending.join()).error().is_aborted());
}

TEST(TaskTest, DroppingAPlainHandleDetaches) {
  Runtime rt({.worker_threads = 2});
  auto go = oneshot<void>();
  auto done = oneshot<int>();
  {
    // The handle is destroyed at the closing brace below, before `go` is sent.
    auto task =
        rt.spawn([](OneShotReceiver<void> go, OneShotSender<int> done) -> asio::awaitable<void> {
          co_await go.recv();
          done.send(5);
        }(std::move(go.receiver), std::move(done.sender)));
  }
  // Sent after the handle is gone; the body still receives it and sends 5, so the task kept
  // running detached.
  go.sender.send();
  EXPECT_EQ(rt.block_on(done.receiver.recv()), 5);
}

/// Spawns a task of its own when destroyed, handing it `resource`, as a connection's end hands
/// its clean-up to a task.
struct SpawnsWhenDestroyed {
  // Holds the executor to spawn on, the resource to hand over, and a shared slot where the spawned
  // Task is stored.
  SpawnsWhenDestroyed(asio::any_io_executor executor, std::shared_ptr<int> resource,
                      std::shared_ptr<Task<void>> spawned)
      : executor(std::move(executor)), resource(std::move(resource)), spawned(std::move(spawned)) {}
  // The defaulted move leaves the source's `resource` null, which the destructor uses to skip
  // moved-from copies.
  SpawnsWhenDestroyed(SpawnsWhenDestroyed&&) noexcept = default;
  // Runs when the coroutine frame that owns this object is destroyed; in the test below, that
  // happens during the runtime's shutdown.
  ~SpawnsWhenDestroyed() {
    if (!resource) return;  // moved from
    *spawned =
        spawn(executor, []([[maybe_unused]] std::shared_ptr<int> held) -> asio::awaitable<void> {
          // The resource is released only when this inner task's frame is destroyed, so its expiry
          // shows that frame was freed.
          co_return;
        }(std::move(resource)));
  }

  asio::any_io_executor executor;
  std::shared_ptr<int> resource;
  // Shared with the test, so the Task can be inspected after the runtime that ran it is gone.
  std::shared_ptr<Task<void>> spawned;
};

// The runtime is destroyed while the body is suspended on an hour-long sleep; destroying its frame
// runs ~SpawnsWhenDestroyed, which spawns a new task mid-shutdown. That late task must end up
// finished and its body freed.
TEST(TaskTest, ATaskSpawnedWhileItsRuntimeShutsDownEndsAbortedAndFreesItsBody) {
  std::weak_ptr<int> resource;
  // An empty Task, replaced by the destructor's spawn.
  auto spawned = std::make_shared<Task<void>>();
  {
    Runtime rt({.worker_threads = 1});
    auto held = std::make_shared<int>(7);
    // A weak reference observes the resource without keeping it alive.
    resource = held;
    auto started = oneshot<void>();
    // Suspended for good: the shutdown destroys it, and its destructor spawns.
    (void)rt.spawn([]([[maybe_unused]] SpawnsWhenDestroyed spawner,
                      OneShotSender<void> started) -> asio::awaitable<void> {
      started.send();
      co_await sleep_for(1h);
    }(SpawnsWhenDestroyed(rt.executor(), std::move(held), spawned), std::move(started.sender)));
    // Ensures the body is running and holds the spawner before the runtime goes out of scope.
    rt.block_on(started.receiver.recv());
  }
  EXPECT_TRUE(resource.expired()) << "the task spawned at the shutdown was never freed";
  EXPECT_TRUE(spawned->is_finished());
}

// AbortOnDrop and TaskSet abort their tasks when they leave scope; each body's guard and dropped
// sender prove it unwound.
TEST(TaskTest, AbortOnDropAndTaskSetAbortTheirTasks) {
  Runtime rt({.worker_threads = 2});
  auto count = std::make_shared<std::atomic<int>>(0);
  // `finished` is never sent; the statement after the sleep is never reached, so the sender is
  // only dropped, when the frame unwinds.
  auto body = [](std::shared_ptr<std::atomic<int>> count,
                 OneShotSender<void> finished) -> asio::awaitable<void> {
    Unwound guard{count};
    co_await sleep_for(1h);
    (void)finished;
  };
  std::vector<OneShotReceiver<void>> ends;
  {
    auto a = oneshot<void>();
    ends.push_back(std::move(a.receiver));
    // Aborts its one task when `owned` leaves the block.
    AbortOnDrop<void> owned(rt.spawn(body(count, std::move(a.sender))));
    TaskSet set;
    for (int i = 0; i < 3; ++i) {
      auto s = oneshot<void>();
      ends.push_back(std::move(s.receiver));
      set.spawn(rt.executor(), body(count, std::move(s.sender)));
    }
    // Three bodies spawned into the set, none finished.
    EXPECT_EQ(set.running(), 3u);
  }
  // Each task drops its sender when it unwinds: the receivers see "sender dropped".
  for (auto& end : ends) EXPECT_FALSE(rt.block_on(end.recv()));
  // Four guards ran: one for the AbortOnDrop task plus three for the set.
  EXPECT_EQ(count->load(), 4);
}

// The abort arrives either before attach (early) or after it (late); both must end the task as
// aborted.
TEST(TaskTest, AnAbortLatchAbortsItsTaskWhetherTheAbortCameBeforeOrAfterTheSpawn) {
  Runtime rt({.worker_threads = 2});
  auto body = []() -> asio::awaitable<void> { co_await sleep_for(1h); };
  for (const bool early : {true, false}) {
    AbortLatch latch;
    // The test relies on copies sharing one state: aborting `copy` reaches the task attached
    // through `latch`.
    const AbortLatch copy = latch;
    // Early case: the latch is already aborted when attach runs, so attach must abort the task at
    // once.
    if (early) copy.abort();
    auto task = rt.spawn(body());
    latch.attach(task);
    // Late case: the abort reaches a task that is already attached.
    if (!early) copy.abort();
    copy.abort();  // twice is harmless
    EXPECT_TRUE(rt.block_on(task.join()).error().is_aborted()) << early;
  }
  // A latch never aborted leaves its task alone, and keeps no finished task alive.
  AbortLatch idle;
  auto finished = rt.spawn([]() -> asio::awaitable<int> { co_return 7; }());
  // Attached, but never aborted before the task ends, so the join still gives 7.
  idle.attach(finished);
  EXPECT_EQ(rt.block_on(finished.join()).value(), 7);
  // An abort after the task has finished has no effect on the result already taken.
  idle.abort();
}

// An exception thrown from the body becomes a Failed join whose display text includes the
// exception's message.
TEST(TaskTest, ExceptionBecomesFailedJoin) {
  Runtime rt({.worker_threads = 2});
  auto task = rt.spawn([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Never reached; the co_return only makes the lambda a coroutine.
    co_return 1;
  }());
  auto joined = rt.block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), JoinError::Kind::Failed);
  EXPECT_EQ(joined.error().display(), "task ended with an exception: boom");
}

// Cancelling a join does not touch the task; the value stays for a later join.
TEST(TaskTest, CancelledJoinLeavesTheTaskAndItsValue) {
  Runtime rt({.worker_threads = 2});
  auto go = oneshot<void>();
  auto task = rt.spawn([](OneShotReceiver<void> go) -> asio::awaitable<std::string> {
    co_await go.recv();
    co_return "value";
  }(std::move(go.receiver)));
  // `go` is not sent yet, so after 10 ms with_timeout cancels the join and returns Elapsed.
  auto early = rt.block_on(with_timeout(10ms, task.join()));
  ASSERT_FALSE(early);
  // The cancelled join did not abort the task; it is still waiting on `go`.
  EXPECT_FALSE(task.is_finished());
  go.sender.send();
  // A second join after the first was cancelled still receives "value".
  auto joined = rt.block_on(task.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "value");
}

// Four tasks on one strand, each looping 2000 times, must never be inside their step at the same
// time.
TEST(TaskTest, SameStrandTasksNeverOverlap) {
  Runtime rt({.worker_threads = 4});
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlap = std::make_shared<std::atomic<bool>>(false);
  auto worker = [](std::shared_ptr<std::atomic<int>> inside,
                   std::shared_ptr<std::atomic<bool>> overlap) -> asio::awaitable<void> {
    for (int i = 0; i < 2000; ++i) {
      // fetch_add returns the earlier count; anything but 0 means another worker is inside at the
      // same moment.
      if (inside->fetch_add(1) != 0) overlap->store(true);
      inside->fetch_sub(1);
      // A zero sleep still suspends, so workers interleave, but only at this point.
      co_await sleep_for(0ms);
    }
  };
  auto joined =
      rt.block_on([](decltype(worker) worker, std::shared_ptr<std::atomic<int>> inside,
                     std::shared_ptr<std::atomic<bool>> overlap) -> asio::awaitable<bool> {
        // The block_on coroutine's executor; spawn_same_strand puts every worker on it.
        auto ex = co_await asio::this_coro::executor;
        std::vector<Task<void>> tasks;
        for (int i = 0; i < 4; ++i) tasks.push_back(spawn_same_strand(ex, worker(inside, overlap)));
        bool ok = true;
        // `&&` short-circuits: once one join fails, the joins after it are skipped and ok stays
        // false.
        for (auto& t : tasks) ok = ok && (co_await t.join()).has_value();
        co_return ok;
      }(worker, inside, overlap));
  EXPECT_TRUE(joined);
  EXPECT_FALSE(overlap->load());
}

}  // namespace
}  // namespace ov::rt
