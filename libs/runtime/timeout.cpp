/*
 * The deadline machinery behind with_timeout. run_with_deadline runs the body as a child coroutine
 * tied to one cancellation signal. A steady timer fires that signal with terminal cancellation at
 * the deadline, and the caller's own cancellation is relayed to it. The outcome records which of
 * the two happened and any exception, which is_operation_aborted classifies.
 */
#include "runtime/timeout.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <system_error>

namespace ov::rt::detail {

asio::awaitable<DeadlineOutcome> run_with_deadline(std::chrono::steady_clock::duration timeout,
                                                   asio::awaitable<void> body) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may run after this frame is gone.
  struct Shared {
    asio::cancellation_signal signal;
    bool finished = false;
    bool deadline = false;
    bool outer = false;
  };
  // Held through shared_ptr because the timer handler and the parent slot handler keep copies.
  auto shared = std::make_shared<Shared>();

  asio::steady_timer timer(ex, timeout);
  timer.async_wait([shared](std::error_code ec) {
    // `ec` is set when the timer is cancelled below; `finished` covers a handler already queued
    // when the body ended.
    if (ec || shared->finished) return;
    shared->deadline = true;
    shared->signal.emit(asio::cancellation_type::terminal);
  });
  // Forward the caller's own cancellation to the operation; Asio clears this slot when
  // the co_spawn below completes.
  auto parent = (co_await asio::this_coro::cancellation_state).slot();
  if (parent.is_connected()) {
    parent.assign([shared](asio::cancellation_type type) {
      // After the body ends, caller cancellation is no longer relayed or recorded.
      if (shared->finished) return;
      shared->outer = true;
      shared->signal.emit(type);
    });
  }

  DeadlineOutcome outcome;
  try {
    // Waits for the body to end, however it ends, so the outcome is complete.
    co_await asio::co_spawn(
        ex, std::move(body),
        asio::bind_cancellation_slot(shared->signal.slot(), asio::use_awaitable));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  // Set before cancelling the timer, so a handler that still runs will see it and do nothing.
  shared->finished = true;
  timer.cancel();
  outcome.deadline_passed = shared->deadline;
  outcome.outer_cancelled = shared->outer;
  co_return outcome;
}

// True only for a system_error whose code is operation_aborted; any other exception type gives
// false.
bool is_operation_aborted(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace ov::rt::detail
