#include "host/state/host_json_watcher.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <random>
#include <system_error>

#include "host/state/credentials.h"
#include "runtime/blocking.h"
#include "runtime/sleep.h"

namespace ov::host {

using asio::experimental::awaitable_operators::operator||;

namespace {

using FileTime = std::filesystem::file_time_type;

/// The file's last-write time; the Unix epoch when it is missing or unreadable.
FileTime last_write_time_or_epoch(const std::filesystem::path& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::chrono::file_clock::from_sys(std::chrono::sys_seconds{});
  return t;
}

/// The reload reads host.json and may wait for a code replacement's write: it runs on the
/// blocking pool, not on a runtime worker.
asio::awaitable<void> reload_on_blocking_pool(std::filesystem::path path,
                                              std::shared_ptr<HostState> state) {
  // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
  auto reload = [path = std::move(path), state = std::move(state)] {
    reload_host_json(path, *state);
  };
  co_await rt::spawn_blocking(std::move(reload));
}

/// The owed replacement may wait for the folder's lock: on the blocking pool too.
asio::awaitable<void> retry_replacement_on_blocking_pool(std::shared_ptr<HostState> state) {
  auto retry = [state = std::move(state)] { retry_temp_replacement(*state); };
  co_await rt::spawn_blocking(std::move(retry));
}

}  // namespace

asio::awaitable<void> host_json_watcher_task(std::filesystem::path path,
                                             std::shared_ptr<HostState> state,
                                             std::optional<ReloadSignal> reload_signal,
                                             std::chrono::steady_clock::duration period) {
  std::optional<FileTime> last_seen;
  std::minstd_rand coin(std::random_device{}());

  // Whether the file changed since the last reload (noting its time when it did).
  auto changed = [&] {
    const auto t = last_write_time_or_epoch(path);
    if (last_seen && *last_seen == t) return false;
    last_seen = t;
    return true;
  };

  // Notices may come faster than the period: the retries keep to it.
  std::optional<std::chrono::steady_clock::time_point> last_retry;
  auto retry_now = [&] {
    if (!state->temp_replacement_due()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (last_retry && now - *last_retry < period) return false;
    last_retry = now;
    return true;
  };

  for (;;) {
    if (retry_now()) co_await retry_replacement_on_blocking_pool(state);
    if (!reload_signal) {
      co_await rt::sleep_for(period);
      if (changed()) co_await reload_on_blocking_pool(path, state);
      continue;
    }
    // The sleep and the notice race; ready() takes nothing, so a notice that loses the race
    // stays queued for the next pass.
    auto wait = rt::sleep_for(period) || reload_signal->ready();
    auto which = co_await std::move(wait);
    const bool slept = which.index() == 0;
    // When both are ready at once, a coin decides which is served first.
    if (slept && !(coin() & 1U)) {
      if (changed()) co_await reload_on_blocking_pool(path, state);
      continue;
    }
    auto notice = reload_signal->try_recv();
    if (notice) {
      last_seen = last_write_time_or_epoch(path);
      co_await reload_on_blocking_pool(path, state);
    } else if (notice.error() == rt::RecvFailure::Closed) {
      reload_signal.reset();
    } else if (slept && changed()) {
      co_await reload_on_blocking_pool(path, state);
    }
  }
}

}  // namespace ov::host
