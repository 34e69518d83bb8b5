#pragma once
// Memory back to the system after connections have gone: a flood of connections leaves the
// allocator holding what they freed, hundreds of megabytes that nothing needs any more.

#include <asio/awaitable.hpp>

#include <memory>

#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// Every `timing.memory_return`: when connections have ended since the last look, gives the
/// allocator's free memory back (release_free_memory). Never returns.
asio::awaitable<void> memory_return_task(std::shared_ptr<GatewayState> state);

}  // namespace ov::gateway
