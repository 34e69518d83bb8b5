/*
 * Runs one parsed administrative subcommand against a freshly opened store and prints the text it
 * yields. run_admin_command opens the database, then std::visit picks the run overload that
 * matches the command variant. Each overload calls store methods in order, stops at the first
 * failure and passes that error up unchanged. Changing overloads then write an audit row and
 * format a confirmation line, while listing overloads hand rows to the table formatters. Steps are
 * never undone, so a failure after an earlier store call leaves that call's change in place.
 */
#include "gateway/cli/admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "gateway/cli/admin_tables.h"
#include "gateway/store/store.h"

namespace ov::gateway {
namespace {

// Actor name written into the audit row of every changing subcommand below.
constexpr std::string_view kCliActor = "cli";

/// Counted in bytes of UTF-8, not characters: two Chinese characters pass.
constexpr std::size_t kMinPasswordBytes = 6;

// Example: "abcde" is 5 bytes and fails with Fault::Peer, while "密码" is 6 bytes of UTF-8 and
// passes.
[[nodiscard]] Result<void> check_password_length(std::string_view password) {
  if (password.size() < kMinPasswordBytes) {
    return std::unexpected(Error("口令至少 6 个字符", Fault::Peer));
  }
  return {};
}

/// Each subcommand returns the text it prints, so that a failure prints nothing.
using Printed = Result<std::string>;

// The length check runs before add_user, so a short password never reaches the store. The id from
// add_user appears both in the audit detail and in the printed line.
Printed run(const Store& store, const AdminCommand::UserAdd& c) {
  if (auto ok = check_password_length(c.password); !ok) return std::unexpected(ok.error());
  auto id = store.add_user(c.name, c.password, c.role);
  if (!id) return std::unexpected(std::move(id.error()));
  store.audit(kCliActor, "user_add", fmt::format("user {}({}) role={}", *id, c.name, c.role));
  return fmt::format("用户已创建：#{} {}（{}）\n", *id, c.name, c.role);
}

Printed run(const Store& store, const AdminCommand::UserList&) {
  auto users = store.list_users();
  if (!users) return std::unexpected(std::move(users.error()));
  return users_table(*users);
}

// The store flag is the negation of `enable`, so `--enable` clears it. No token revocation is
// called here, unlike user-passwd.
Printed run(const Store& store, const AdminCommand::UserDisable& c) {
  auto done = store.set_user_disabled(c.user_id, !c.enable);
  if (!done) return std::unexpected(std::move(done.error()));
  store.audit(kCliActor, "user_disable",
              fmt::format("user {} → {}", c.user_id, c.enable ? "启用" : "禁用"));
  return fmt::format("用户 #{} 已{}\n", c.user_id, c.enable ? "启用" : "禁用（存量 token 已吊销）");
}

// Order is length check, new password, then revocation. If revocation fails, the new password is
// already stored, and the error is returned with nothing printed.
Printed run(const Store& store, const AdminCommand::UserPasswd& c) {
  if (auto ok = check_password_length(c.password); !ok) return std::unexpected(ok.error());
  if (auto done = store.set_password(c.user_id, c.password); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = store.revoke_tokens(c.user_id); !done) {
    return std::unexpected(std::move(done.error()));
  }
  store.audit(kCliActor, "user_passwd", fmt::format("user {} 改密，token 已吊销", c.user_id));
  return fmt::format("用户 #{} 口令已更新，存量 token 已吊销\n", c.user_id);
}

// No audit row is written for this subcommand.
Printed run(const Store& store, const AdminCommand::GroupAdd& c) {
  auto id = store.ensure_group(c.name);
  if (!id) return std::unexpected(std::move(id.error()));
  return fmt::format("设备组已就绪：#{} {}\n", *id, c.name);
}

Printed run(const Store& store, const AdminCommand::GroupList&) {
  auto groups = store.list_groups();
  if (!groups) return std::unexpected(std::move(groups.error()));
  return groups_table(*groups);
}

Printed run(const Store& store, const AdminCommand::GroupSet& c) {
  // The group is created first and stays even when the device turns out unknown.
  auto group_id = store.ensure_group(c.group);
  if (!group_id) return std::unexpected(std::move(group_id.error()));
  if (auto moved = store.set_device_group(c.device_id, *group_id); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  store.audit(kCliActor, "group_set",
              fmt::format("device {} → group {}(#{})", c.device_id, c.group, *group_id));
  return fmt::format("设备 {} 已移入组 {}(#{})\n", c.device_id, c.group, *group_id);
}

// The level is checked before any store access, so a bad level touches nothing but the opened
// database.
Printed run(const Store& store, const AdminCommand::Grant& c) {
  if (c.level != 1 && c.level != 2) {
    return std::unexpected(Error("level 必须是 1（观察）或 2（完全控制）", Fault::Peer));
  }
  auto users = store.list_users();
  if (!users) return std::unexpected(std::move(users.error()));
  // Byte for byte, disabled users included.
  const auto user = std::ranges::find(*users, c.user, &UserRow::name);
  // An unknown user returns before ensure_group, so no group is created in that case.
  if (user == users->end()) return std::unexpected(user_not_found_error(c.user));
  // Ensuring rather than looking up the group means a grant naming a new group creates it.
  auto group_id = store.ensure_group(c.group);
  if (!group_id) return std::unexpected(std::move(group_id.error()));
  if (auto granted = store.grant(user->user_id, *group_id, c.level); !granted) {
    return std::unexpected(std::move(granted.error()));
  }
  store.audit(kCliActor, "grant",
              fmt::format("user {}(#{}) → group {}(#{}) level={}", user->name, user->user_id,
                          c.group, *group_id, c.level));
  return fmt::format("已授权 {} 访问组 {}（level={}）\n", user->name, c.group, c.level);
}

// The limit goes to the store as given; the table prints the rows in reverse.
Printed run(const Store& store, const AdminCommand::Audit& c) {
  auto events = store.recent_audit(c.limit);
  if (!events) return std::unexpected(std::move(events.error()));
  return audit_table(*events);
}

Printed run(const Store& store, const AdminCommand::Sessions& c) {
  auto sessions = store.recent_sessions(c.limit);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  return sessions_table(*sessions);
}

}  // namespace

// Fault::Peer, like the other input errors of this file.
Error user_not_found_error(std::string_view name) {
  return Error(fmt::format("用户 {} 不存在", name), Fault::Peer);
}

Result<void> run_admin_command(const Args& args, std::ostream& out) {
  // Reported as Fault::Bug because callers should reach this only with a subcommand present.
  if (!args.command) {
    return std::unexpected(Error("no administrative subcommand was given", Fault::Bug));
  }
  // Opened before any check of the subcommand's own: a refused subcommand still leaves
  // the file and its schema created.
  auto store = Store::open(args.db.value_or(std::string(kDefaultAdminDb)));
  if (!store) return std::unexpected(std::move(store.error()));
  auto printed =
      std::visit([&](const auto& command) { return run(*store, command); }, args.command->value);
  if (!printed) return std::unexpected(std::move(printed.error()));
  // Flushed so the printed lines are out before the function returns.
  out << *printed << std::flush;
  return {};
}

}  // namespace ov::gateway
