#include "runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime/task.h"
#include "runtime/timeout.h"

namespace ov::rt {
namespace {

using namespace std::chrono_literals;

// Holders that wait while holding must still exclude each other: a counter bumped before
// and after a sleep under the lock never sees a second holder inside.
TEST(AsyncMutexTest, HoldersExcludeEachOtherAcrossWaits) {
  Runtime rt({.worker_threads = 4});
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(rt.spawn(
        [](AsyncMutex* m, std::atomic<int>* in, std::atomic<int>* seen) -> asio::awaitable<void> {
          for (int round = 0; round < 5; ++round) {
            auto held = co_await m->lock();
            if (in->fetch_add(1) != 0) seen->fetch_add(1);
            co_await sleep_for(1ms);
            in->fetch_sub(1);
          }
        }(&mutex, &inside, &overlaps)));
  }
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(t.join()));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// A waiter that gives up (time-out, abort) takes nothing: the lock is free afterwards.
TEST(AsyncMutexTest, AbandonedWaitTakesNothingAndGuardsMoveAndUnlockOnce) {
  Runtime rt({.worker_threads = 2});
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  auto waited = rt.block_on(with_timeout(20ms, [](AsyncMutex* m) -> asio::awaitable<int> {
    auto g = co_await m->lock();
    co_return 1;
  }(&mutex)));
  EXPECT_FALSE(waited);
  AsyncMutex::Guard moved = std::move(*held);
  held.reset();
  EXPECT_FALSE(mutex.try_lock());
  moved.unlock();
  moved.unlock();
  auto again = mutex.try_lock();
  ASSERT_TRUE(again);
  again.reset();
  EXPECT_EQ(rt.block_on([](AsyncMutex* m) -> asio::awaitable<int> {
    auto g = co_await m->lock();
    co_return 7;
  }(&mutex)),
            7);
}

}  // namespace
}  // namespace ov::rt
