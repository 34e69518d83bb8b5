#include "gateway/server/memory_return.h"

#include "base/free_memory.h"
#include "runtime/sleep.h"

namespace ov::gateway {

asio::awaitable<void> memory_return_task(std::shared_ptr<GatewayState> state) {
  std::uint64_t seen = state->connections->ended();
  for (;;) {
    co_await rt::sleep_for(state->timing.memory_return);
    const std::uint64_t ended = state->connections->ended();
    if (ended == seen) continue;
    seen = ended;
    release_free_memory();
  }
}

}  // namespace ov::gateway
