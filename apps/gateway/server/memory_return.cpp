/*
 * Polls the ledger's ended-connection count each period and runs the trim on the blocking pool
 * only when that count has changed since the last trim.
 */
#include "gateway/server/memory_return.h"

#include <utility>

#include "runtime/blocking.h"
#include "runtime/sleep.h"

namespace ov::gateway {

asio::awaitable<void> memory_return_task(std::shared_ptr<admission::Ledger> counts,
                                         std::chrono::steady_clock::duration period,
                                         std::function<void()> trim) {
  // Seeded with the current count, so no trim comes until another connection ends.
  std::uint64_t trimmed_at = counts->ended();
  for (;;) {
    co_await rt::sleep_for(period);
    const std::uint64_t ended = counts->ended();
    if (ended == trimmed_at) continue;
    trimmed_at = ended;
    co_await rt::spawn_blocking(trim);
  }
}

}  // namespace ov::gateway
