#pragma once
// A set of tasks owned together: dropping the set aborts every task in it. Used by one
// owner at a time (not synchronised).

#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/task.h"

namespace ov::rt {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept;
  /// Aborts every task still held.
  ~TaskSet();

  /// Takes ownership of `task`; it is aborted with the set. Finished tasks are let go here.
  template <class T>
  void add(Task<T> task) {
    if (task) add_core(task.core());
  }
  /// Holds a task whose handle another owner keeps: it counts in running() and is aborted
  /// with the set as well.
  template <class T>
  void share(const Task<T>& task) {
    if (task) add_core(task.core());
  }
  /// spawn(ex, body) and add the task.
  template <class T>
  void spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
    add(rt::spawn(ex, std::move(body)));
  }
  /// Aborts every task held and empties the set.
  void abort_all() noexcept;
  /// Number of tasks held that have not finished.
  std::size_t running() const;

 private:
  void add_core(std::shared_ptr<detail::TaskCore> core);
  std::vector<std::shared_ptr<detail::TaskCore>> tasks_;
};

}  // namespace ov::rt
