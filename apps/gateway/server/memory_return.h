#pragma once
// Memory back to the system after connections have gone: a flood of connections leaves the
// allocator holding what they freed, hundreds of megabytes that nothing needs any more.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "admission/ledger.h"
#include "base/free_memory.h"

namespace ov::gateway {

/// Every `period`: when connections of the ledger `counts` have ended since the last trim, runs
/// `trim` once on the runtime's blocking pool (a walk over the allocator's free lists that no
/// worker, and so no connection, waits for) and waits for it; the next trim comes only after
/// more have ended. Never returns.
asio::awaitable<void> memory_return_task(std::shared_ptr<admission::Ledger> counts,
                                         std::chrono::steady_clock::duration period,
                                         std::function<void()> trim = release_free_memory);

}  // namespace ov::gateway
