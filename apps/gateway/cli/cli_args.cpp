/*
 * Builds the gateway's command-line grammar and turns parsed matches into Args. parse_gateway_args
 * builds the command tree, parses, then converts: a parse stop passes through, while a conversion
 * error becomes a usage error for the same command. gateway_args_from_matches reads the top-level
 * options. When a subcommand matched, admin_command_from_matches maps its name to one AdminCommand
 * alternative. The names given to cli::Command here and the string comparisons there must stay in
 * step: a name only the builder knows ends in the "unrecognized subcommand" branch.
 */
#include "gateway/cli/cli_args.h"

#include <utility>

#include "cli/device_target.h"
#include "cli/tcp_endpoint.h"
#include "crypto/credential.h"

namespace ov::gateway {

using cli::Arg;
using cli::ValueKind;

namespace {

// Shared builders so that subcommands taking the same option declare it identically.
Arg password_arg() { return Arg::value("password", "PASSWORD").required(); }

Arg user_id_arg() { return Arg::value("user-id", "USER_ID", ValueKind::I64).required(); }

Arg group_arg() { return Arg::value("group", "GROUP").required(); }

// The default is text parsed as I64 like a given value; audit passes "50" and sessions "20".
Arg limit_arg(std::string default_text) {
  return Arg::value("limit", "LIMIT", ValueKind::I64).default_value(std::move(default_text));
}

}  // namespace

cli::Command build_gateway_command() {
  // `db` is global so it may also follow a subcommand name, which is why the reader fetches it
  // separately.
  cli::Command command("ov-gateway");
  // Reached as `ovalink gateway`: its usage lines say so.
  command.invoked_as("gateway")
      .about("Vantorra 中继")
      .arg(Arg::value("bind", "BIND", ValueKind::SocketAddress)
               .help("监听地址（运行模式）")
               .default_value("0.0.0.0:42117"))
      .arg(Arg::value("token-pass", "TOKEN_PASS")
               .help("认证口令（或 64 位 hex token）。带 --db 时作为 bootstrap 管理员凭证")
               .default_value(std::string(crypto::kDefaultTokenPass)))
      .arg(Arg::value("db", "DB", ValueKind::Path)
               .help("管理面数据库路径（启用用户/ACL/审计；管理子命令必填）")
               .global());

  // The role defaults to "operator"; its value is not checked against the listed roles here.
  cli::Command user_add("user-add");
  user_add.about("创建用户（argon2id 口令哈希）")
      .arg(Arg::value("name", "NAME").required())
      .arg(password_arg().help("口令（≥6 字符）"))
      .arg(Arg::value("role", "ROLE")
               .help("角色：admin / operator / viewer")
               .default_value("operator"));
  command.subcommand(std::move(user_add));

  command.subcommand(cli::Command("user-list").about("列出用户"));

  // `enable` is a flag with no value; its presence alone is read with matches.contains.
  cli::Command user_disable("user-disable");
  user_disable.about("禁用/启用用户（禁用即吊销其全部 token）")
      .arg(user_id_arg())
      .arg(Arg::flag("enable").help("启用而非禁用"));
  command.subcommand(std::move(user_disable));

  cli::Command user_passwd("user-passwd");
  user_passwd.about("修改用户口令（吊销存量 token）").arg(user_id_arg()).arg(password_arg());
  command.subcommand(std::move(user_passwd));

  cli::Command group_add("group-add");
  group_add.about("创建设备组").arg(Arg::value("name", "NAME").required());
  command.subcommand(std::move(group_add));

  command.subcommand(cli::Command("group-list").about("列出设备组（含设备计数）"));

  // device-id is validated by device_target_rule during parsing, and read_device_target later
  // takes its id.
  cli::Command group_set("group-set");
  group_set.about("把设备移到指定组")
      .arg(Arg::value("device-id", "DEVICE_ID").required().rule(cli::device_target_rule))
      .arg(group_arg());
  command.subcommand(std::move(group_set));

  // level accepts any I64 here; only 1 or 2 pass the check done when the grant runs.
  cli::Command grant("grant");
  grant.about("授权用户访问设备组")
      .arg(Arg::value("user", "USER").required())
      .arg(group_arg())
      .arg(Arg::value("level", "LEVEL", ValueKind::I64)
               .help("1=观察 2=完全控制")
               .default_value("1"));
  command.subcommand(std::move(grant));

  command.subcommand(cli::Command("audit").about("查询最近审计事件").arg(limit_arg("50")));
  command.subcommand(cli::Command("sessions").about("查询最近会话记账").arg(limit_arg("20")));
  return command;
}

namespace {

// The reader's error is queried only once, after every field is read, so a half-filled command is
// discarded when any read failed.
[[nodiscard]] std::expected<AdminCommand, std::string> admin_command_from_matches(
    std::string_view name, const cli::Matches& matches) {
  using C = AdminCommand;
  cli::MatchReader r(matches);
  AdminCommand command;
  if (name == "user-add") {
    C::UserAdd v;
    v.name = r.text("name");
    v.password = r.text("password");
    v.role = r.text("role");
    command.value = std::move(v);
  } else if (name == "user-list") {
    command.value = C::UserList{};
  } else if (name == "user-disable") {
    command.value = C::UserDisable{r.signed_number("user-id"), matches.contains("enable")};
  } else if (name == "user-passwd") {
    C::UserPasswd v;
    v.user_id = r.signed_number("user-id");
    v.password = r.text("password");
    command.value = std::move(v);
  } else if (name == "group-add") {
    command.value = C::GroupAdd{r.text("name")};
  } else if (name == "group-list") {
    command.value = C::GroupList{};
  } else if (name == "group-set") {
    C::GroupSet v;
    v.device_id = cli::read_device_target(r, "device-id").id;
    v.group = r.text("group");
    command.value = std::move(v);
  } else if (name == "grant") {
    C::Grant v;
    v.user = r.text("user");
    v.group = r.text("group");
    v.level = r.signed_number("level");
    command.value = std::move(v);
  } else if (name == "audit") {
    command.value = C::Audit{r.signed_number("limit")};
  } else if (name == "sessions") {
    command.value = C::Sessions{r.signed_number("limit")};
  } else {
    // Reached for a name the builder declares but this chain lacks.
    return std::unexpected("unrecognized subcommand '" + std::string(name) + "'");
  }
  if (r.error()) return std::unexpected(*r.error());
  return command;
}

}  // namespace

std::expected<Args, std::string> gateway_args_from_matches(const cli::Matches& matches) {
  cli::MatchReader r(matches);
  Args args;
  args.bind = cli::required_endpoint(r, "bind");
  args.token_pass = r.text("token-pass");
  // Checked before the subcommand is read, so a bad bind stops conversion even for an
  // administrative run.
  if (r.error()) return std::unexpected(*r.error());
  // A global option given after the subcommand name is recorded as the command's own.
  args.db = matches.text("db");
  // The subcommand's own matches hold its options; the top-level matches hold only the globals and
  // run-mode options.
  if (const cli::Matches* sub = matches.subcommand_matches()) {
    auto command = admin_command_from_matches(matches.subcommand_name(), *sub);
    if (!command) return std::unexpected(command.error());
    args.command = std::move(*command);
  }
  return args;
}

std::expected<Args, cli::ParseStop> parse_gateway_args(std::span<const std::string> args) {
  const cli::Command command = build_gateway_command();
  auto matches = cli::parse(command, args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto parsed = gateway_args_from_matches(*matches);
  // The usage error is built from the command tree and the original arguments, giving the
  // conversion message the same form as a parse failure.
  if (!parsed) return std::unexpected(cli::usage_error(command, args, parsed.error()));
  return std::move(*parsed);
}

}  // namespace ov::gateway
