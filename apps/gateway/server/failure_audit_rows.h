#pragma once
// The audit rows of the failures anyone can cause without credentials, folded by the state's
// FailureAudit: a failure's own row while its source is within its rows and its action within
// its rows from all sources, a summary row per source address, action and period after that,
// and one of all sources for what the total held back. Log target "ov_gateway".

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// Notes a failure of `action` from `source` and, unless it is counted into a summary, writes
/// its own row (`actor`, `action`, `detail`). True when the failure is to be shown (its row
/// written, or no store to write it in): the caller logs its line then.
asio::awaitable<bool> audit_failure(std::shared_ptr<GatewayState> state, std::string source,
                                    std::string actor, std::string action, std::string detail);

/// Every period writes the summaries due: actor "anonymous", the action, detail "from {}: 另有
/// {} 次（已合并）" (source, or "各来源" for all sources, count), each with WARN "{} 另有 {} 次
/// {}，已合并为一条审计记录" (source, count, action); and logs the summaries of the peers'
/// lines held back by their total (PeerWarnings). Never returns.
asio::awaitable<void> failure_audit_task(std::shared_ptr<GatewayState> state);

/// Writes every summary still held, rows and lines, on the calling thread (the server stops).
void flush_failure_audit(GatewayState& state);

}  // namespace ov::gateway
