/*
 * Runs one io_context on a fixed set of worker threads, each tagged with the runtime that started
 * it. block_on parks the caller on a condition variable until a coroutine spawned on a strand
 * reports how it ended. Teardown stops the context, joins the workers, then destroys the context.
 */
#include "runtime/runtime.h"

#include <system_error>

#include <pthread.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/detail/service.h"

namespace ov::rt {

namespace {
// Set in each worker to its Runtime, so block_on_void can refuse to block one of its own workers.
thread_local const void* current_runtime = nullptr;
}

struct Runtime::Impl {
  explicit Impl(std::size_t workers) : ctx(static_cast<int>(workers)) {}
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

Runtime::Runtime(RuntimeOptions options) {
  std::size_t workers = options.worker_threads;
  // hardware_concurrency() may report 0, and max with 1 keeps at least one worker: a report of 0
  // gives 1 thread, 8 gives 8.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(workers);
  // Created before any other service so that it is shut down after the I/O services.
  asio::use_service<detail::RuntimeService>(impl_->ctx)
      .set_blocking_threads(options.blocking_threads);
  // Without this guard, run() would return as soon as no handler was queued, and the workers would
  // exit.
  impl_->work.emplace(impl_->ctx.get_executor());
  impl_->threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "ov-rt-worker");
      current_runtime = this;
      impl_->ctx.run();
    });
  }
}

Runtime::~Runtime() {
  // Dropping the guard and stopping the context make every run() return, so the joins finish.
  impl_->work.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->threads) t.join();
  // Its services shut down one by one from here, strands first: what a plain thread completes
  // meanwhile is destroyed with the rest, on this thread.
  asio::use_service<detail::RuntimeService>(impl_->ctx).stop_posting();
  impl_.reset();  // ~io_context destroys what is left (see RuntimeService::shutdown)
}

asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }

std::size_t Runtime::worker_threads() const { return impl_->threads.size(); }

void Runtime::block_on_void(asio::awaitable<void> main) {
  // Blocking here would hold a thread the task may need; with one worker the task could never run.
  if (current_runtime == this) throw std::logic_error("block_on called on a runtime worker");
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  auto strand = asio::make_strand(impl_->ctx.get_executor());
  // The handler captures locals by reference, which holds only because this function waits for
  // done before returning.
  asio::co_spawn(strand, std::move(main), [&](std::exception_ptr e) {
    std::lock_guard lock(m);
    error = e;
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

Result<std::unique_ptr<Runtime>> build_runtime(RuntimeOptions options) {
  try {
    return std::make_unique<Runtime>(options);
  } catch (const std::system_error& e) {
    return std::unexpected(Error(std::string("asio runtime 构建失败: ") + e.what()));
  }
}

}  // namespace ov::rt
