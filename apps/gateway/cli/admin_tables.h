#pragma once
// The four console tables of the administrative subcommands. Columns are padded by
// characters (a Chinese character is one), a longer value shifts the rest of its line, the
// last column is not padded, and a table without rows is its header alone. Texts read from
// the database are shown through printable_peer_text: audit actors include user names
// exactly as a peer sent them.

#include <cstdint>
#include <span>
#include <string>

#include "gateway/store/store.h"

namespace ov::gateway {

/// "ID    用户名 ... 状态" and one line per user in the given order ("启用" / "已禁用").
std::string users_table(std::span<const UserRow> users);

/// "ID    组名 ... 设备数" and one line per group in the given order.
std::string groups_table(std::span<const GroupRow> groups);

/// "时间 操作者 动作 详情" and the events in the reverse of the given order (the store
/// gives newest first, so the oldest comes first here).
std::string audit_table(std::span<const AuditRow> events);

/// "会话 用户 设备 路径 上行 下行 结束原因" and the records in the reverse of the given
/// order. Byte counts read "{}B"; a record that has not ended shows "-" for both and
/// "进行中" as its end reason.
std::string sessions_table(std::span<const SessionRow> sessions);

/// The time of day of `unix_seconds` at UTC+08:00 as "HH:MM:SS" (no date); any value,
/// negative or huge, gives a time of day.
std::string time_of_day_text(std::int64_t unix_seconds);

}  // namespace ov::gateway
