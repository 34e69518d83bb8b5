#pragma once
// Blocking jobs (file dialogs, password hashing, JPEG) run on the runtime's blocking pool.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/compiler.h"

namespace ov::rt {

namespace detail {
/// Posts `job` to the blocking pool of the current executor's context and waits for it.
asio::awaitable<void> run_blocking(std::move_only_function<void()> job);

template <class R>
struct BlockingResult {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;
};
}  // namespace detail

/// Queues `job` on the blocking pool of the runtime behind `ex` and returns at once: for work
/// nobody waits for (a preview picture to encode). `job` must not throw.
void post_blocking(const asio::any_io_executor& ex, std::move_only_function<void()> job);

/// Runs `fn()` on the blocking pool and completes with its result on the current executor;
/// an exception from `fn` is rethrown here. Cancelling the wait (abort) throws
/// operation_aborted at once; `fn` itself cannot be stopped and runs to its end, its result
/// discarded.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto out = std::make_shared<detail::BlockingResult<R>>();
  // Named, not written inside the co_await: g++ 12 destroys such closures twice.
  std::move_only_function<void()> job = [fn = std::move(fn), out]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        // g++ 12 falsely reports the moved-from result's buffer as deleted off the heap.
        OV_GCC12_FALSE_POSITIVE("-Wfree-nonheap-object")
        out->value.emplace(fn());
        OV_GCC12_FALSE_POSITIVE_END
      }
    } catch (...) {
      out->error = std::current_exception();
    }
  };
  co_await detail::run_blocking(std::move(job));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

}  // namespace ov::rt
