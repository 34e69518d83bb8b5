/*
 * Runs jobs on the runtime service's blocking pool. run_blocking makes the calling coroutine wait
 * on a wait queue that the pool thread notifies once the job has returned.
 */
#include "runtime/blocking.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "runtime/detail/service.h"
#include "runtime/detail/wait_queue.h"

namespace ov::rt::detail {

asio::awaitable<void> run_blocking(std::move_only_function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<WaitQueue>();
  // The epoch is read before the job is posted, so a job that finishes before the wait starts
  // still releases it.
  auto seen = done->epoch();
  // The job holds its own reference to `done`, so the queue outlives a caller whose wait was
  // cancelled.
  asio::post(service_of(ex).blocking_pool(), [job = std::move(job), done]() mutable {
    job();
    done->notify_all();
  });
  co_await done->wait(seen);
}

}  // namespace ov::rt::detail

namespace ov::rt {

void post_blocking(const asio::any_io_executor& ex, std::move_only_function<void()> job) {
  asio::post(detail::service_of(ex).blocking_pool(), std::move(job));
}

}  // namespace ov::rt
