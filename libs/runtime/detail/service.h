#pragma once
// Internal to the runtime's sources: the per-io_context bookkeeping that lets a runtime shut
// down cleanly although waiters and task handles live in objects it does not own (channels
// held by plain threads, task handles held by application state).

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "runtime/detail/wait_queue.h"

namespace ov::rt::detail {

class RuntimeService;
class TaskCore;

/// One pending asynchronous wait. `complete` posts the coroutine's resumption.
struct Waiter {
  std::mutex m;
  bool pending = true;
  std::move_only_function<void(std::error_code)> complete;
  RuntimeService* service = nullptr;
  std::weak_ptr<WaitQueue::Impl> queue;
};

class RuntimeService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RuntimeService(asio::execution_context& ctx);
  ~RuntimeService() override;

  /// Registers a pending waiter; false once the context is shutting down.
  bool track(const std::shared_ptr<Waiter>& waiter);
  /// Unregisters `waiter` and runs `complete(ec)`, unless the context is shutting down, in
  /// which case the completion is destroyed by the shutdown instead of being posted.
  void complete(Waiter* waiter, std::move_only_function<void(std::error_code)> complete,
                std::error_code ec);

  /// The context's workers have stopped for good: from now on a completion is left to the
  /// shutdown, as once it has begun. A plain thread (a blocking job, a writer of its own)
  /// that completes a wait during the context's end would otherwise post into strands already
  /// shut down, which destroy the waiting coroutine on that thread, beside the end.
  void stop_posting();

  /// Registers a task; false once the context is shutting down (it must not start then).
  bool track_task(const std::shared_ptr<TaskCore>& task);
  void untrack_task(const TaskCore* task);

  /// Size of the blocking pool, taken when it is first used.
  void set_blocking_threads(std::size_t count);
  asio::thread_pool& blocking_pool();

 private:
  void shutdown() override;

  // Recursive: a completion handed to a context that is going down can be destroyed inside
  // complete(), and the coroutine frame it owns may finish other waits on the way.
  std::recursive_mutex mutex_;
  bool shut_ = false;
  std::unordered_map<const Waiter*, std::shared_ptr<Waiter>> waiters_;
  std::vector<std::move_only_function<void(std::error_code)>> graveyard_;
  std::unordered_map<const TaskCore*, std::weak_ptr<TaskCore>> tasks_;
  std::size_t blocking_threads_ = 0;
  std::unique_ptr<asio::thread_pool> pool_;
};

/// The service of the execution context behind `ex`, created on first use.
RuntimeService& service_of(const asio::any_io_executor& ex);

}  // namespace ov::rt::detail
