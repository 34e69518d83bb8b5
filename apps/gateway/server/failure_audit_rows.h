#pragma once
// The audit rows folded by the state's two FailureAudits: the failures anyone can cause
// without credentials, by source address, and what signed-in users and registered devices
// cause, by principal. A write's own row (and line) while its source or principal is within
// its rows and its action within its rows from all, a summary row per source or principal,
// action and period after that, and one of all for what the total held back. Log target
// "ov_gateway".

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

/// One audit row.
struct AuditEntry {
  std::string actor;
  std::string action;
  std::string detail;
};

/// Notes a write of `action` that the principal `actor` causes (a user's name as rows show
/// it, "device-{id}" for a device) and, unless it is counted into the principal's summary,
/// writes its row (`actor`, `action`, `detail`) when the server has a store. True when the
/// write is to be shown: the caller logs its lines then.
asio::awaitable<bool> audit_principal(std::shared_ptr<GatewayState> state, std::string actor,
                                      std::string action, std::string detail);

/// Notes the principal's write as audit_principal does, but hands its row to the caller, who
/// writes it in its own write of the store writer (write_audit_row): a sign-in or a
/// registration then waits for one commit, not two. None when the write is counted into the
/// principal's summary; a row means the write is to be shown, with a store or without.
std::optional<AuditEntry> principal_row(GatewayState& state, std::string actor, std::string action,
                                        std::string detail);

/// Appends `row` within a write of the store writer. A failure is logged as Store::audit logs
/// it; the write's other statements stand.
void write_audit_row(const StoreWrites& writes, const AuditEntry& row);

/// Every period writes the summaries due, and the only place that does. Failures: actor
/// "anonymous", the action, detail "from {}: 另有 {} 次（已合并）" (source, or "各来源" for all
/// sources, count), each with WARN "{} 另有 {} 次 {}，已合并为一条审计记录" (source, count,
/// action). Principals: actor the principal (or "各用户与设备" for all), detail "另有 {} 次（已合
/// 并）", with INFO "{} 另有 {} 次 {}，已合并为一条审计记录"; without a store the line alone.
/// Then the summaries of the peers' lines held back by their total (PeerWarnings). Never
/// returns.
asio::awaitable<void> failure_audit_task(std::shared_ptr<GatewayState> state);

/// Writes every summary still held, rows and lines, on the calling thread (the server stops).
void flush_failure_audit(GatewayState& state);

}  // namespace ov::gateway
