#include "gateway/server/store_call.h"

namespace ov::gateway {

asio::awaitable<void> audit(std::shared_ptr<const GatewayState> state, std::string actor,
                            std::string action, std::string detail) {
  if (!state->store) co_return;
  auto write = [actor = std::move(actor), action = std::move(action), detail = std::move(detail)](
                   const Store& store) { store.audit(actor, action, detail); };
  co_await on_store(std::move(state), std::move(write));
}

}  // namespace ov::gateway
