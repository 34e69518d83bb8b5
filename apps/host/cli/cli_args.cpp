/*
 * Defines the host role's command line and turns a parse into the Args record. build_host_command
 * declares fourteen run options, all marked global, then hands the command to host_subcommands,
 * which attaches install, uninstall, show and passwd. parse_host_args builds that command, lets
 * cli::parse produce matches, then host_args_from_matches converts every value, range-checking
 * numbers against their field type. When a subcommand was given, host_command_from_matches maps
 * its name to the HostCommand variant. A conversion failure is reported through cli::usage_error
 * against the same command, so it reads like any other parser error.
 */
#include "host/cli/cli_args.h"

#include <fmt/format.h>

#include <limits>

#include "identity/host_identity.h"

namespace ov::host {

using cli::Arg;
using cli::ValueKind;

cli::Command build_host_command() {
  // Every option is marked global so it is accepted both before and after a subcommand name;
  // gateway and direct each name the other in conflicts_with.
  cli::Command command("ov-host");
  // Reached as `ovalink host`: its usage lines say so.
  command.invoked_as("host")
      .about("Vantorra 被控端")
      .arg(Arg::value("gateway", "GATEWAY", ValueKind::SocketAddress)
               .help("中继网关。填写后先检查再注册；不填则直连，不检查网关。")
               .conflicts_with("direct")
               .global())
      .arg(Arg::flag("direct")
               .help("直连模式：只监听本机，不检查、不连接中继网关。")
               .conflicts_with("gateway")
               .global())
      .arg(Arg::value("device-id", "DEVICE_ID", ValueKind::U32)
               .help("设备 ID（缺省 = host.json / 首次运行自动生成）")
               .global())
      .arg(Arg::value("name", "NAME").help("设备名称（展示用）").global())
      .arg(Arg::value("password", "PASSWORD")
               .help("本机访问码（这台机器的密码；缺省 = host.json / 首次自动生成并打印一次）")
               .global())
      .arg(
          Arg::value("legacy-shared-token", "LEGACY_SHARED_TOKEN")
              .help("共享口令模式（legacy）：忽略 host.json，沿用全局口令派生（M1-M3 验收/过渡期）")
              .hidden_alias("token-pass")
              .global())
      // The default named where this user's host really keeps it (root: /var/lib/ovalink).
      .arg(Arg::value("config", "CONFIG")
               .help(fmt::format("host.json 路径覆盖（默认 {}；测试/多实例用）",
                                 identity::default_identity_path().string()))
               .global())
      .arg(Arg::value("listen-port", "LISTEN_PORT", ValueKind::U16)
               .help("直连 TCP 监听端口（0 = 不开直连）")
               .default_value("43120")
               .global())
      .arg(Arg::value("discovery-port", "DISCOVERY_PORT", ValueKind::U16)
               .help("UDP 发现端口")
               .default_value("43121")
               .global())
      .arg(Arg::value("bitrate", "BITRATE", ValueKind::U32)
               .help("视频目标码率（kbps）")
               .default_value("5000")
               .global())
      .arg(Arg::flag("require-v2")
               .help("强制只收握手 v2（§6.7：v1 明文 DirectHello 直接拒绝）")
               .global())
      .arg(
          Arg::flag("allow-legacy-relay")
              .help("允许 P2 桥接纯 ECDH legacy（无 host 层认证，仅过渡；默认关闭，§6.5.3 RFC-D2）")
              .global())
      .arg(Arg::flag("view-only").help("只转画面：拒绝远端键鼠注入（默认可被操作）").global())
      .arg(Arg::flag("service")
               .help("服务模式（由系统服务 ov-host 的启动器拉起，systemd 下即 ov-host.service；"
                     "手动执行会报错退出）")
               .global());
  // The subcommands are attached last, after all run options are declared.
  return host_subcommands(std::move(command));
}

cli::Command host_subcommands(cli::Command command) {
  command
      .subcommand(cli::Command("install").about(
          "注册为系统服务 ov-host（开机自启；有 systemd 时写入 ov-host.service；需管理员权限）"))
      .subcommand(cli::Command("uninstall").about("删除系统服务 ov-host（需管理员权限）"))
      .subcommand(cli::Command("show").about("打印本机设备身份（ID / 访问码 / MAC 指纹 / 纪元）"));
  // passwd declares its own --password; host_command_from_matches reads it from the subcommand's
  // matches into HostCommand::Passwd, not into Args::password.
  cli::Command passwd("passwd");
  passwd
      .about(
          "更换本机访问码（§6.8）：token 更换、凭据纪元 +1、旧码即刻失效； 运行中的 host "
          "≤3s 内热载生效，活动会话收 SessionRevoked 断开。")
      .arg(Arg::value("password", "PASSWORD")
               .help("指定新访问码（缺省自动生成 12 位，仅打印一次；明文不落盘）"));
  command.subcommand(std::move(passwd));
  return command;
}

namespace {

// An absent option gives an empty optional, not an error. A value that fails matches.number or
// exceeds T's maximum is refused: for T = std::uint16_t, "--listen-port 70000" gives 70000 >
// 65535, hence "invalid value for '--listen-port'".
template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional_number(
    const cli::Matches& matches, std::string_view name) {
  if (!matches.text(name)) return std::optional<T>();
  const auto value = matches.number(name);
  if (!value || *value > std::numeric_limits<T>::max()) {
    return std::unexpected("invalid value for '--" + std::string(name) + "'");
  }
  return std::optional<T>(static_cast<T>(*value));
}

// Used for the options that carry a default_value in build_host_command; if no text arrives even
// so, the result is a "no value for" error rather than the Args field initialiser.
template <class T>
[[nodiscard]] std::expected<T, std::string> defaulted_number(const cli::Matches& matches,
                                                             std::string_view name) {
  auto value = optional_number<T>(matches, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected("no value for '--" + std::string(name) + "'");
  return **value;
}

}  // namespace

// Conversion stops at the first failing option and returns only that option's message; fields are
// filled in declaration order.
std::expected<Args, std::string> host_args_from_matches(const cli::Matches& matches) {
  Args args;
  // SocketAddress::parse yields an empty optional on bad text, which is checked just below.
  if (auto text = matches.text("gateway")) {
    args.gateway = SocketAddress::parse(*text);
    if (!args.gateway) return std::unexpected("invalid value for '--gateway'");
  }
  // Flags only record presence; how direct combines with gateway is decided later in
  // make_host_config (relay only when a gateway is set and direct is not).
  args.direct = matches.contains("direct");
  auto device_id = optional_number<std::uint32_t>(matches, "device-id");
  if (!device_id) return std::unexpected(device_id.error());
  args.device_id = *device_id;
  args.name = matches.text("name");
  args.password = matches.text("password");
  args.legacy_shared_token = matches.text("legacy-shared-token");
  args.config = matches.text("config");
  auto listen_port = defaulted_number<std::uint16_t>(matches, "listen-port");
  if (!listen_port) return std::unexpected(listen_port.error());
  args.listen_port = *listen_port;
  auto discovery_port = defaulted_number<std::uint16_t>(matches, "discovery-port");
  if (!discovery_port) return std::unexpected(discovery_port.error());
  args.discovery_port = *discovery_port;
  auto bitrate = defaulted_number<std::uint32_t>(matches, "bitrate");
  if (!bitrate) return std::unexpected(bitrate.error());
  args.bitrate = *bitrate;
  args.require_v2 = matches.contains("require-v2");
  args.allow_legacy_relay = matches.contains("allow-legacy-relay");
  args.view_only = matches.contains("view-only");
  args.service = matches.contains("service");
  // Subcommand matches exist only when a subcommand name was given; otherwise command stays empty
  // and the host runs.
  if (const cli::Matches* sub = matches.subcommand_matches()) {
    auto command = host_command_from_matches(matches.subcommand_name(), *sub);
    if (!command) return std::unexpected(command.error());
    args.command = std::move(*command);
  }
  return args;
}

// Only passwd reads its matches; any name other than the four is an error carrying that name.
std::expected<HostCommand, std::string> host_command_from_matches(std::string_view name,
                                                                  const cli::Matches& matches) {
  if (name == "install") return HostCommand{HostCommand::Install{}};
  if (name == "uninstall") return HostCommand{HostCommand::Uninstall{}};
  if (name == "show") return HostCommand{HostCommand::Show{}};
  if (name == "passwd") return HostCommand{HostCommand::Passwd{matches.text("password")}};
  return std::unexpected("unrecognized subcommand '" + std::string(name) + "'");
}

// The command is rebuilt on every call, so the usage text printed for an error matches what was
// parsed.
std::expected<Args, cli::ParseStop> parse_host_args(std::span<const std::string> args) {
  const cli::Command command = build_host_command();
  auto matches = cli::parse(command, args);
  // A help request or parser error passes through unchanged as the ParseStop.
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto parsed = host_args_from_matches(*matches);
  // A value the parser accepted but that does not convert becomes a usage error built from the
  // same command and arguments.
  if (!parsed) return std::unexpected(cli::usage_error(command, args, parsed.error()));
  return std::move(*parsed);
}

}  // namespace ov::host
