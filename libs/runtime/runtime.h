#pragma once
// The multi-threaded runtime of a role: one io_context run by a worker thread per logical
// processor, and a pool for blocking jobs. Tasks run on strands of it (see task.h).
//
// g++ 12 destroys twice a lambda or a braced aggregate (e.g. `Frame{...}`) written inside a
// co_await expression: name such a value in a local first, then `co_await f(std::move(x))`.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "runtime/task.h"

namespace ov::rt {

struct RuntimeOptions {
  /// Worker threads running the io_context; 0 means one per logical processor.
  std::size_t worker_threads = 0;
  /// Threads of the blocking pool; 0 means max(4, logical processors).
  std::size_t blocking_threads = 0;
};

class Runtime {
 public:
  /// Starts the worker threads.
  explicit Runtime(RuntimeOptions options = {});
  /// Stops the workers and destroys every task still running or waiting: their coroutines
  /// are destroyed (destructors run, no code after their current await runs), on the calling
  /// thread, also those whose wait a plain thread completes meanwhile. Blocking jobs already
  /// running are waited for; queued ones are dropped. Handles of its tasks that outlive the
  /// runtime count as aborted.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The io_context's executor (not a strand); spawn() puts each task on a strand of it.
  asio::any_io_executor executor() const;
  std::size_t worker_threads() const;

  /// Runs `main` as a task and blocks the calling thread until it ends; returns its value.
  /// An exception that ends `main` is rethrown here. Must not be called on a worker thread
  /// of this runtime (std::logic_error).
  template <class T>
  T block_on(asio::awaitable<T> main) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(main));
    } else {
      std::optional<T> out;
      block_on_void(store(std::move(main), &out));
      return std::move(*out);
    }
  }

  /// spawn() on this runtime.
  template <class T>
  Task<T> spawn(asio::awaitable<T> body) {
    return rt::spawn(executor(), std::move(body));
  }

 private:
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> main, std::optional<T>* out) {
    out->emplace(co_await std::move(main));
  }
  void block_on_void(asio::awaitable<void> main);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Builds the runtime a role runs on. Error: "asio runtime 构建失败: {}" with the system's
/// text when its threads or its reactor cannot be created.
[[nodiscard]] Result<std::unique_ptr<Runtime>> build_runtime(RuntimeOptions options = {});

}  // namespace ov::rt
