/*
 * Writes one audit row through the store writer and logs a failed write through the state's audit
 * failure lines.
 */
#include "gateway/server/store_call.h"

namespace ov::gateway {

asio::awaitable<bool> audit(std::shared_ptr<const GatewayState> state, std::string actor,
                            std::string action, std::string detail) {
  if (!state->store) co_return false;
  // `actor` and `action` are copied rather than moved, because the failure log below still needs
  // them.
  auto write = [actor, action, detail = std::move(detail)](const StoreWrites& writes) {
    return writes.audit(actor, action, detail);
  };
  // `lines` is taken before `state` is moved into write_store.
  std::shared_ptr<AuditFailureLines> lines = state->audit_failure_lines;
  if (auto written = co_await write_store(std::move(state), std::move(write)); !written) {
    lines->failed(actor, action, written.error());
    co_return false;
  }
  co_return true;
}

}  // namespace ov::gateway
