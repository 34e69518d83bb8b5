#pragma once
// An abort that may come before the task it is meant for has been spawned: a listener hands
// a connection's eviction hook to the ledger before the connection's task exists, and the
// hook may run at once from another thread. The latch keeps such an abort and applies it
// when the task is attached.

#include <memory>

#include "runtime/task.h"

namespace ov::rt {

/// Copies share one latch. Thread-safe; never blocks.
class AbortLatch {
 public:
  AbortLatch();

  /// Aborts the attached task, or the task attached later. Idempotent.
  void abort() const noexcept;
  /// Ties `task` to the latch (once): aborted at once when abort() came first. The latch
  /// keeps no task alive.
  template <class T>
  void attach(const Task<T>& task) const {
    attach_core(task.core());
  }

 private:
  void attach_core(const std::shared_ptr<detail::TaskCore>& core) const;

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ov::rt
