/*
 * Formats store rows as fixed-column console text. Each table function builds a header with
 * table_line and appends one line per row. Every text taken from the database passes through
 * shown, and numbers pass through std::to_string. table_line pads each listed cell with
 * cli::align_left and leaves the final column unpadded. The audit and session tables iterate their
 * rows in reverse.
 */
#include "gateway/cli/admin_tables.h"

#include <fmt/format.h>

#include <initializer_list>
#include <ranges>
#include <string_view>

#include "base/peer_text.h"
#include "cli/pad.h"

namespace ov::gateway {
namespace {

// A view plus the width it is padded to; the viewed string must live until table_line returns,
// which temporaries in the same call expression do.
struct Cell {
  std::string_view text;
  std::size_t width;
};

/// Padded cells joined by single spaces, then the unpadded last column and a line end.
std::string table_line(std::initializer_list<Cell> padded, std::string_view last) {
  std::string line;
  for (const Cell& cell : padded) {
    line += cli::align_left(cell.text, cell.width);
    line += ' ';
  }
  line += last;
  line += '\n';
  return line;
}

// Single point through which every database text reaches a table.
std::string shown(std::string_view stored) { return printable_peer_text(stored); }

// Example: 1024 gives "1024B"; an absent count gives "-".
std::string byte_count_text(const std::optional<std::int64_t>& bytes) {
  return bytes ? fmt::format("{}B", *bytes) : std::string("-");
}

}  // namespace

std::string users_table(std::span<const UserRow> users) {
  std::string out = table_line({{"ID", 5}, {"用户名", 16}, {"角色", 10}}, "状态");
  for (const UserRow& user : users) {
    const std::string id = std::to_string(user.user_id);
    out += table_line({{id, 5}, {shown(user.name), 16}, {shown(user.role), 10}},
                      user.disabled ? "已禁用" : "启用");
  }
  return out;
}

std::string groups_table(std::span<const GroupRow> groups) {
  std::string out = table_line({{"ID", 5}, {"组名", 16}}, "设备数");
  for (const GroupRow& group : groups) {
    const std::string id = std::to_string(group.group_id);
    out += table_line({{id, 5}, {shown(group.name), 16}}, std::to_string(group.device_count));
  }
  return out;
}

std::string audit_table(std::span<const AuditRow> events) {
  std::string out = table_line({{"时间", 12}, {"操作者", 16}, {"动作", 12}}, "详情");
  for (const AuditRow& event : events | std::views::reverse) {
    out += table_line(
        {{time_of_day_text(event.ts), 12}, {shown(event.actor), 16}, {shown(event.action), 12}},
        shown(event.detail));
  }
  return out;
}

std::string sessions_table(std::span<const SessionRow> sessions) {
  std::string out = table_line(
      {{"会话", 6}, {"用户", 8}, {"设备", 8}, {"路径", 8}, {"上行", 12}, {"下行", 10}}, "结束原因");
  for (const SessionRow& s : sessions | std::views::reverse) {
    out += table_line({{std::to_string(s.session_id), 6},
                       {std::to_string(s.user_id), 8},
                       {std::to_string(s.device_id), 8},
                       {shown(s.path), 8},
                       {byte_count_text(s.bytes_up), 12},
                       {byte_count_text(s.bytes_down), 10}},
                      s.end_reason ? shown(*s.end_reason) : std::string("进行中"));
  }
  return out;
}

std::string time_of_day_text(std::int64_t unix_seconds) {
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kOffset = 8 * 3600;
  // Reduced first so that no value can overflow; the floor keeps times before 1970 on the
  // clock face too.
  const std::int64_t in_day = ((unix_seconds % kDay) + kDay + kOffset) % kDay;
  // Example: unix_seconds = -1 gives -1 % 86400 = -1, then (-1 + 86400 + 28800) % 86400 = 28799,
  // printed "07:59:59".
  return fmt::format("{:02}:{:02}:{:02}", in_day / 3600, in_day / 60 % 60, in_day % 60);
}

}  // namespace ov::gateway
