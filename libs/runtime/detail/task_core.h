#pragma once
// The untyped part of a spawned task: its strand, its abort signal and how it ended. The
// typed result lives in TaskState<T>; everything Asio-heavy stays in task_core.cpp.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace ov::rt::detail {

enum class TaskEnd { Running, Value, Aborted, Failed };

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore();
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  /// Runs `body` on `ex` (which must be a strand) and records how it ends.
  static void start(const std::shared_ptr<TaskCore>& core, const asio::any_io_executor& ex,
                    asio::awaitable<void> body);

  /// Requests terminal cancellation; a no-op once finished or already requested. Any thread.
  void abort() noexcept;
  bool is_finished() const noexcept;
  /// Completes once the task has finished; cancelling it consumes nothing.
  asio::awaitable<void> wait_finished();
  /// How the task ended (Running while it runs).
  TaskEnd end() const noexcept;
  /// The text of the exception that ended a Failed task.
  std::string failure() const;
  /// Marks the result as taken; false when it was taken before.
  bool take() noexcept;

  /// Called by the runtime when its context shuts down: the task counts as aborted.
  void mark_dead() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
struct TaskState final : TaskCore {
  std::optional<T> value;
};

template <>
struct TaskState<void> final : TaskCore {};

/// A fresh strand over the executor behind `ex` (unwrapping a strand if given one).
asio::any_io_executor fresh_strand(const asio::any_io_executor& ex);
/// `ex` itself when it is a strand, else a fresh strand over it.
asio::any_io_executor as_strand(const asio::any_io_executor& ex);

}  // namespace ov::rt::detail
