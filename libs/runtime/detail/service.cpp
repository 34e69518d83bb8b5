#include "runtime/detail/service.h"

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <thread>

#include "runtime/detail/task_core.h"

namespace ov::rt::detail {

asio::execution_context::id RuntimeService::id;

RuntimeService::RuntimeService(asio::execution_context& ctx)
    : asio::execution_context::service(ctx) {}

RuntimeService::~RuntimeService() {
  // Only completions that lost a race with shutdown() can be left here.
  std::vector<std::move_only_function<void(std::error_code)>> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(graveyard_);
  }
}

bool RuntimeService::track(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (shut_) return false;
  waiters_.emplace(waiter.get(), waiter);
  return true;
}

void RuntimeService::complete(Waiter* waiter,
                              std::move_only_function<void(std::error_code)> complete,
                              std::error_code ec) {
  std::shared_ptr<Waiter> keep;  // released after the lock
  std::lock_guard lock(mutex_);
  if (auto it = waiters_.find(waiter); it != waiters_.end()) {
    keep = std::move(it->second);
    waiters_.erase(it);
  }
  if (shut_) {
    graveyard_.push_back(std::move(complete));
    return;
  }
  // Posting under the lock keeps shutdown() from tearing the scheduler down meanwhile.
  complete(ec);
}

void RuntimeService::stop_posting() {
  std::lock_guard lock(mutex_);
  shut_ = true;
}

bool RuntimeService::track_task(const std::shared_ptr<TaskCore>& task) {
  std::lock_guard lock(mutex_);
  if (shut_) return false;
  tasks_.emplace(task.get(), task);
  return true;
}

void RuntimeService::untrack_task(const TaskCore* task) {
  std::lock_guard lock(mutex_);
  tasks_.erase(task);
}

void RuntimeService::set_blocking_threads(std::size_t count) {
  std::lock_guard lock(mutex_);
  blocking_threads_ = count;
}

asio::thread_pool& RuntimeService::blocking_pool() {
  std::lock_guard lock(mutex_);
  if (!pool_) {
    std::size_t count = blocking_threads_;
    if (count == 0) count = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    pool_ = std::make_unique<asio::thread_pool>(count);
  }
  return *pool_;
}

void RuntimeService::shutdown() {
  // 1. Task handles held elsewhere must stop posting into this context.
  std::unordered_map<const TaskCore*, std::weak_ptr<TaskCore>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& [key, weak] : tasks) {
    if (auto task = weak.lock()) task->mark_dead();
  }
  // 2. Blocking jobs still running finish first; those not started are dropped.
  std::unique_ptr<asio::thread_pool> pool;
  {
    std::lock_guard lock(mutex_);
    pool.swap(pool_);
  }
  if (pool) {
    pool->stop();
    pool->join();
  }
  // 3. Suspended waits are destroyed with their coroutines. Destroying a coroutine can
  // finish other waits, so repeat until nothing is left.
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }
  for (;;) {
    std::unordered_map<const Waiter*, std::shared_ptr<Waiter>> waiters;
    std::vector<std::move_only_function<void(std::error_code)>> dead;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(waiters_);
      dead.swap(graveyard_);
    }
    if (waiters.empty() && dead.empty()) break;
    for (auto& [key, waiter] : waiters) {
      std::lock_guard lock(waiter->m);
      if (!waiter->pending) continue;
      waiter->pending = false;
      dead.push_back(std::move(waiter->complete));
    }
    waiters.clear();
    dead.clear();
  }
}

RuntimeService& service_of(const asio::any_io_executor& ex) {
  return asio::use_service<RuntimeService>(asio::query(ex, asio::execution::context));
}

}  // namespace ov::rt::detail
