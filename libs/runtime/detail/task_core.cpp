/*
 * Tracks one spawned coroutine. start() registers it with the runtime service and co_spawns its
 * body. The spawn is bound to a cancellation slot and to a completion handler that records how the
 * task ended and wakes its waiters. abort() posts a terminal cancellation onto the task's
 * executor. mark_dead() ends a task the context will not run any more. Every Impl field is guarded
 * by its mutex except the cancellation signal, which is touched only on the strand.
 */
#include "runtime/detail/task_core.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <cstdio>
#include <mutex>

#include "runtime/detail/service.h"
#include "runtime/detail/wait_queue.h"

namespace ov::rt::detail {

using IoStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;

struct TaskCore::Impl {
  mutable std::mutex m;
  asio::any_io_executor strand;
  RuntimeService* service = nullptr;
  asio::cancellation_signal signal;  // used on the strand only
  // `finished` and `end` are set together under `m`; `dead` marks a task ended by the service's
  // shutdown or refused at start.
  bool finished = false;
  bool abort_requested = false;
  bool dead = false;
  // Set by the first take(), so only one caller ever gets true.
  bool taken = false;
  TaskEnd end = TaskEnd::Running;
  std::string failure;
  WaitQueue done;
};

namespace {

// Rethrows to reach the message; an exception not derived from std::exception gets a fixed text.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

/// The io_context behind `ex` (a strand of one, or its own executor), or null.
const asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  // A strand of a strand is unwrapped recursively. Any other executor type yields null, which
  // skips the stopped check in start().
  if (const auto* s = ex.target<IoStrand>()) return &s->get_inner_executor().context();
  if (const auto* s = ex.target<AnyStrand>()) return io_context_of(s->get_inner_executor());
  if (const auto* e = ex.target<asio::io_context::executor_type>()) return &e->context();
  return nullptr;
}

}  // namespace

TaskCore::TaskCore() : impl_(std::make_unique<Impl>()) {}

TaskCore::~TaskCore() = default;

void TaskCore::start(const std::shared_ptr<TaskCore>& core, const asio::any_io_executor& ex,
                     asio::awaitable<void> body) {
  core->impl_->strand = ex;
  core->impl_->service = &service_of(ex);
  // Spawned once the context has stopped for good (by the destructor of a coroutine that its
  // shutdown destroys, say): it would never run nor be destroyed, so it ends here, aborted,
  // its body with it.
  const asio::io_context* io = io_context_of(ex);
  // A stopped io_context, or a service that refuses tracking because it is shutting down, ends the
  // task at once as Aborted without running its body.
  if ((io != nullptr && io->stopped()) || !core->impl_->service->track_task(core)) {
    core->mark_dead();
    return;
  }
  auto on_done = [core](std::exception_ptr error) {
    Impl& impl = *core->impl_;
    std::string failure;
    {
      std::lock_guard lock(impl.m);
      impl.finished = true;
      if (!error) {
        impl.end = TaskEnd::Value;
      } else if (impl.abort_requested) {
        impl.end = TaskEnd::Aborted;
      } else {
        impl.end = TaskEnd::Failed;
        impl.failure = describe(error);
        failure = impl.failure;
      }
    }
    if (!failure.empty()) {
      // A task that throws broke an invariant; say so even if nobody joins it.
      std::fprintf(stderr, "ov::rt: task ended with an exception: %s\n", failure.c_str());
    }
    impl.service->untrack_task(core.get());
    // Runs after `finished` is set under the lock, so a waiter that re-checks is_finished() after
    // waking sees true.
    impl.done.notify_all();
  };
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(core->impl_->signal.slot(),
                                              asio::bind_executor(ex, std::move(on_done))));
}

void TaskCore::abort() noexcept {
  std::lock_guard lock(impl_->m);
  // Once the task is finished, dead or already asked to abort, nothing is posted, so repeated
  // aborts are cheap no-ops.
  if (impl_->finished || impl_->dead || impl_->abort_requested) return;
  impl_->abort_requested = true;
  // The signal may only be emitted on the task's strand.
  asio::post(impl_->strand, [self = shared_from_this()] {
    bool finished;
    {
      std::lock_guard lock(self->impl_->m);
      finished = self->impl_->finished;
    }
    // The task may have finished between the request and this handler; the signal is then not
    // emitted.
    if (!finished) self->impl_->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_finished() const noexcept {
  std::lock_guard lock(impl_->m);
  return impl_->finished;
}

asio::awaitable<void> TaskCore::wait_finished() {
  for (;;) {
    // Reading the epoch before checking `finished` means a notify that lands between the check and
    // the wait is not lost.
    auto seen = impl_->done.epoch();
    if (is_finished()) co_return;
    co_await impl_->done.wait(seen);
  }
}

TaskEnd TaskCore::end() const noexcept {
  std::lock_guard lock(impl_->m);
  return impl_->end;
}

std::string TaskCore::failure() const {
  std::lock_guard lock(impl_->m);
  return impl_->failure;
}

bool TaskCore::take() noexcept {
  std::lock_guard lock(impl_->m);
  return !std::exchange(impl_->taken, true);
}

void TaskCore::mark_dead() noexcept {
  // Declared before the lock, so the swapped-out executor is destroyed only after the mutex is
  // released.
  asio::any_io_executor strand;  // released while the context's services still exist
  std::lock_guard lock(impl_->m);
  impl_->dead = true;
  strand.swap(impl_->strand);
  if (!impl_->finished) {
    impl_->finished = true;
    impl_->end = TaskEnd::Aborted;
  }
}

asio::any_io_executor fresh_strand(const asio::any_io_executor& ex) {
  // A strand's inner executor is wrapped rather than the strand itself, so the new strand does not
  // queue behind the given one.
  if (const auto* s = ex.target<IoStrand>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<AnyStrand>()) return asio::make_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

asio::any_io_executor as_strand(const asio::any_io_executor& ex) {
  // An executor that is already a strand is returned unchanged, so work given it stays serialized
  // with that strand.
  if (ex.target<IoStrand>() != nullptr || ex.target<AnyStrand>() != nullptr) return ex;
  return asio::make_strand(ex);
}

}  // namespace ov::rt::detail
