/*
 * Keeps the abort flag and a weak link to the task under one mutex. Whichever of abort() and
 * attach_core() runs second sees what the other wrote, so the task is aborted in either order. The
 * task's abort() is called outside the lock.
 */
#include "runtime/abort_latch.h"

#include <mutex>

namespace ov::rt {

struct AbortLatch::State {
  std::mutex mutex;
  bool aborted = false;
  std::weak_ptr<detail::TaskCore> task;
};

AbortLatch::AbortLatch() : state_(std::make_shared<State>()) {}

void AbortLatch::abort() const noexcept {
  std::shared_ptr<detail::TaskCore> task;
  {
    std::lock_guard lock(state_->mutex);
    state_->aborted = true;
    task = state_->task.lock();
  }
  if (task) task->abort();
}

void AbortLatch::attach_core(const std::shared_ptr<detail::TaskCore>& core) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->task = core;
    if (!state_->aborted) return;
  }
  if (core) core->abort();
}

}  // namespace ov::rt
