#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/blocking.h"
#include "runtime/mailbox.h"
#include "runtime/oneshot.h"
#include "runtime/sleep.h"
#include "runtime/unbounded_channel.h"

namespace ov::rt {
namespace {

using namespace std::chrono_literals;

struct RuntimeUnwound {
  std::shared_ptr<std::atomic<int>> count;
  ~RuntimeUnwound() { count->fetch_add(1); }
};

TEST(RuntimeTest, BlockOnReturnsTheValueOrRethrows) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.worker_threads(), 2u);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("main failed");
    co_return;
  }()),
               std::runtime_error);
}

TEST(RuntimeTest, BlockOnFromAWorkerIsRefused) {
  Runtime rt({.worker_threads = 2});
  bool refused = rt.block_on([](Runtime* rt) -> asio::awaitable<bool> {
    try {
      rt->block_on([]() -> asio::awaitable<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(&rt));
  EXPECT_TRUE(refused);
}

TEST(RuntimeTest, SpawnBlockingRunsOffTheWorkersAndCarriesExceptions) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 2});
  auto result = rt.block_on([]() -> asio::awaitable<std::pair<int, bool>> {
    auto worker = std::this_thread::get_id();
    // Lambdas are named first: g++ 12 destroys closures written inside co_await twice.
    auto where = [] { return std::this_thread::get_id(); };
    auto compute = [] { return 21 * 2; };
    auto job_thread = co_await spawn_blocking(where);
    int value = co_await spawn_blocking(compute);
    co_return std::pair{value, job_thread != worker};
  }());
  EXPECT_EQ(result.first, 42);
  EXPECT_TRUE(result.second);
  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("job"); })),
               std::runtime_error);
}

// With N workers, N tasks that each wait for all the others can only finish if they really
// run at the same time.
TEST(RuntimeTest, WorkersRunTasksInParallel) {
  constexpr int kWorkers = 3;
  Runtime rt({.worker_threads = kWorkers});
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<Task<bool>> tasks;
  for (int i = 0; i < kWorkers; ++i) {
    tasks.push_back(rt.spawn(
        [](std::mutex* m, std::condition_variable* cv, int* arrived) -> asio::awaitable<bool> {
          std::unique_lock lock(*m);
          ++*arrived;
          cv->notify_all();
          co_return cv->wait_for(lock, 10s, [&] { return *arrived == kWorkers; });
        }(&m, &cv, &arrived)));
  }
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).value());
}

// Dropping the runtime destroys what still waits, whatever it waits on, without leaks
// (a task holding the receiver it waits on is a reference cycle that must be broken), and
// handles that outlive it read as aborted.
TEST(RuntimeTest, DestructionUnwindsWaitingTasks) {
  auto count = std::make_shared<std::atomic<int>>(0);
  Task<void> survivor;
  auto keep = unbounded_channel<int>();  // a sender that outlives the runtime
  std::thread late_sender;
  {
    Runtime rt({.worker_threads = 2});
    auto chan = unbounded_channel<int>();
    auto waiting = [](std::shared_ptr<std::atomic<int>> count,
                      Receiver<int> rx) -> asio::awaitable<void> {
      RuntimeUnwound guard{count};
      co_await rx.recv();
    };
    std::vector<OneShotReceiver<void>> started;
    auto announce = [&] {
      auto s = oneshot<void>();
      started.push_back(std::move(s.receiver));
      return std::move(s.sender);
    };
    survivor = rt.spawn([](std::shared_ptr<std::atomic<int>> count, Receiver<int> rx,
                           OneShotSender<void> go) -> asio::awaitable<void> {
      RuntimeUnwound guard{count};
      go.send();
      co_await rx.recv();
    }(count, std::move(keep.receiver), announce()));
    rt.spawn([](std::shared_ptr<std::atomic<int>> count,
                OneShotSender<void> go) -> asio::awaitable<void> {
      RuntimeUnwound guard{count};
      go.send();
      co_await sleep_for(1h);
    }(count, announce()));
    rt.spawn([](std::shared_ptr<std::atomic<int>> count, Mailbox<int> box,
                OneShotSender<void> go) -> asio::awaitable<void> {
      RuntimeUnwound guard{count};
      go.send();
      co_await box.take();
    }(count, Mailbox<int>(), announce()));
    rt.spawn(waiting(count, std::move(chan.receiver)));
    for (auto& s : started) EXPECT_TRUE(rt.block_on(s.recv()));
  }
  EXPECT_EQ(count->load(), 4);
  EXPECT_TRUE(survivor.is_finished());
  survivor.abort();  // no runtime any more: a no-op
  // A plain thread may still send into a channel whose receiver died with the runtime.
  auto refused = keep.sender.send(1);
  EXPECT_FALSE(refused);
}

/// Notes the thread that destroys it.
struct UnwoundOn {
  std::shared_ptr<std::atomic<std::thread::id>> where;
  ~UnwoundOn() {
    if (where) where->store(std::this_thread::get_id());
  }
};

// A plain thread that completes a wait while the runtime ends (its workers gone, its blocking
// jobs waited for) leaves the waiting coroutine to the end: destroyed on the thread that ends
// the runtime, never on the plain thread, where it would run on beside the end (what it owns
// going with it) while the end frees what it touches.
TEST(RuntimeTest, AWaitCompletedByAPlainThreadWhileTheRuntimeEndsIsUnwoundByTheEnd) {
  auto unwound_on = std::make_shared<std::atomic<std::thread::id>>();
  auto completed_on = std::make_shared<std::atomic<std::thread::id>>();
  {
    std::latch job_began(1);
    Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto signal = oneshot<void>();
    auto started = oneshot<void>();
    Task<void> waiting = rt.spawn([](OneShotReceiver<void> signal, OneShotSender<void> started,
                                     UnwoundOn probe) -> asio::awaitable<void> {
      started.send();
      (void)co_await signal.recv();
      (void)probe;
    }(std::move(signal.receiver), std::move(started.sender), UnwoundOn{unwound_on}));
    ASSERT_TRUE(rt.block_on(started.receiver.recv()));
    // A blocking job holds the end at its wait for the pool (a job not begun would be
    // dropped). Once the end has begun (the task counts as aborted then), a plain thread
    // completes the task's wait.
    post_blocking(rt.executor(), [task = waiting.core(), sender = std::move(signal.sender),
                                  completed_on, &job_began]() mutable {
      job_began.count_down();
      while (!task->is_finished()) std::this_thread::yield();
      std::thread plain([&] {
        completed_on->store(std::this_thread::get_id());
        sender.send();
      });
      plain.join();
    });
    job_began.wait();
  }
  EXPECT_NE(completed_on->load(), std::thread::id());
  EXPECT_EQ(unwound_on->load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace ov::rt
