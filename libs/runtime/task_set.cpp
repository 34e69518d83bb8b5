/*
 * Holds shared task cores and aborts each held one when the set is emptied, destroyed, or
 * overwritten by a move.
 */
#include "runtime/task_set.h"

#include <algorithm>

namespace ov::rt {

TaskSet& TaskSet::operator=(TaskSet&& other) noexcept {
  if (this != &other) {
    abort_all();
    tasks_ = std::move(other.tasks_);
  }
  return *this;
}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::add_core(std::shared_ptr<detail::TaskCore> core) {
  // Finished cores are pruned only here, so they stay held until the next add; running() filters
  // them out with its own check.
  std::erase_if(tasks_, [](const auto& t) { return t->is_finished(); });
  tasks_.push_back(std::move(core));
}

void TaskSet::abort_all() noexcept {
  for (auto& task : tasks_) task->abort();
  tasks_.clear();
}

std::size_t TaskSet::running() const {
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->is_finished(); }));
}

}  // namespace ov::rt
