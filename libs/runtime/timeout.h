#pragma once
// Deadlines around awaitable operations.

#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/elapsed.h"

namespace ov::rt {

namespace detail {
struct DeadlineOutcome {
  bool deadline_passed = false;  // the timer fired before the operation ended
  bool outer_cancelled = false;  // the caller itself was cancelled meanwhile
  std::exception_ptr error;      // how the operation failed, if it threw
};
/// Runs `body` on the current executor (a strand) with terminal cancellation at `timeout`;
/// always waits for `body` to end.
asio::awaitable<DeadlineOutcome> run_with_deadline(std::chrono::steady_clock::duration timeout,
                                                   asio::awaitable<void> body);
bool is_operation_aborted(const std::exception_ptr& error) noexcept;

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

template <class T>
struct is_expected : std::false_type {};
template <class V, class E>
struct is_expected<std::expected<V, E>> : std::true_type {};
}  // namespace detail

/// Runs `op`, cancelling it (terminal cancellation) when `timeout` passes first.
///
/// Result: the op's value, or Elapsed ("deadline has elapsed") when the deadline passed and
/// the op then ended by throwing operation_aborted or by returning a std::expected that holds
/// an error. A value the op produced is always returned, even one that arrived after the
/// deadline: with the runtime's channels, mailbox and signals (whose waits consume nothing
/// when cancelled) a recv that races the timer either returns its item or leaves it queued.
/// Other exceptions, and cancellation of the caller itself, propagate.
/// The op always runs to its end before this returns; an op that ignores cancellation
/// delays the result. Must run on a strand (every task does).
template <class T>
asio::awaitable<std::expected<T, Elapsed>> with_timeout(std::chrono::steady_clock::duration timeout,
                                                        asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    auto out = co_await detail::run_with_deadline(timeout, std::move(op));
    if (out.error) {
      if (out.deadline_passed && !out.outer_cancelled && detail::is_operation_aborted(out.error)) {
        co_return std::unexpected(Elapsed{});
      }
      std::rethrow_exception(out.error);
    }
    co_return std::expected<void, Elapsed>();
  } else {
    std::optional<T> value;
    auto body = detail::store_into(std::move(op), &value);
    auto out = co_await detail::run_with_deadline(timeout, std::move(body));
    if (out.error) {
      if (out.deadline_passed && !out.outer_cancelled && detail::is_operation_aborted(out.error)) {
        co_return std::unexpected(Elapsed{});
      }
      std::rethrow_exception(out.error);
    }
    if constexpr (detail::is_expected<T>::value) {
      if (out.deadline_passed && !out.outer_cancelled && !value->has_value()) {
        co_return std::unexpected(Elapsed{});
      }
    }
    co_return std::move(*value);
  }
}

}  // namespace ov::rt
