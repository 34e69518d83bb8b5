#pragma once
// Spawned tasks: a coroutine running on a strand of the runtime, with a handle that can
// abort it (terminal cancellation: the operation it awaits completes with operation_aborted
// and the coroutine unwinds, destructors included) and join it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <stdexcept>
#include <utility>

#include "runtime/detail/task_core.h"
#include "runtime/join_error.h"

namespace ov::rt {

template <class T>
class Task;

namespace detail {
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> body, TaskState<T>* state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    state->value.emplace(co_await std::move(body));
  }
}

template <class T>
Task<T> start_task(const asio::any_io_executor& strand, asio::awaitable<T> body);
}  // namespace detail

/// Handle of a spawned task. Dropping it detaches the task (it runs on); wrap it in
/// AbortOnDrop to stop the task with its handle. Move-only.
template <class T>
class Task {
 public:
  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  /// Cancels the task. Aborting a finished task, or aborting twice, does nothing. Any thread.
  void abort() const noexcept {
    if (core_) core_->abort();
  }
  /// Whether the task has ended (value, abort or exception). An empty handle counts as ended.
  bool is_finished() const noexcept { return !core_ || core_->is_finished(); }
  /// Waits for the end of the task: its value, JoinError::Aborted, or JoinError::Failed for an
  /// exception. The value is handed out once; joining again is a bug (std::logic_error).
  /// Cancelling the join itself consumes nothing and leaves the task running.
  asio::awaitable<std::expected<T, JoinError>> join() {
    if (!core_) throw std::logic_error("join on an empty task handle");
    auto state = state_;
    co_await state->wait_finished();
    if (!state->take()) throw std::logic_error("task joined twice");
    switch (state->end()) {
      case detail::TaskEnd::Value:
        if constexpr (std::is_void_v<T>) {
          co_return std::expected<void, JoinError>();
        } else {
          co_return std::move(*state->value);
        }
      case detail::TaskEnd::Failed: co_return std::unexpected(JoinError::failed(state->failure()));
      case detail::TaskEnd::Aborted:
      case detail::TaskEnd::Running: break;
    }
    co_return std::unexpected(JoinError::aborted());
  }
  /// Whether this handle refers to a task.
  explicit operator bool() const noexcept { return static_cast<bool>(core_); }

  /// The untyped core, for task sets.
  std::shared_ptr<detail::TaskCore> core() const { return core_; }

 private:
  friend Task detail::start_task<T>(const asio::any_io_executor&, asio::awaitable<T>);
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : core_(state), state_(state) {}

  std::shared_ptr<detail::TaskCore> core_;
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class T>
Task<T> start_task(const asio::any_io_executor& strand, asio::awaitable<T> body) {
  auto state = std::make_shared<TaskState<T>>();
  TaskCore::start(state, strand, store_result(std::move(body), state.get()));
  return Task<T>(state);
}
}  // namespace detail

/// Starts `body` as an independent task on a new strand over the executor behind `ex`
/// (a strand given as `ex` is unwrapped, so sibling tasks run in parallel).
template <class T>
Task<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  return detail::start_task(detail::fresh_strand(ex), std::move(body));
}

/// Starts `body` on the strand `ex` itself (e.g. the current task's executor), so that it
/// never runs at the same time as the other coroutines of that strand; a plain executor gets
/// a new strand.
template <class T>
Task<T> spawn_same_strand(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  return detail::start_task(detail::as_strand(ex), std::move(body));
}

/// A task handle that aborts its task when dropped (or reassigned).
template <class T>
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(Task<T> task) : task_(std::move(task)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      task_.abort();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  ~AbortOnDrop() { task_.abort(); }

  void abort() const noexcept { task_.abort(); }
  bool is_finished() const noexcept { return task_.is_finished(); }
  /// As Task::join.
  asio::awaitable<std::expected<T, JoinError>> join() { return task_.join(); }
  Task<T>& task() noexcept { return task_; }
  explicit operator bool() const noexcept { return static_cast<bool>(task_); }

 private:
  Task<T> task_;
};

}  // namespace ov::rt
