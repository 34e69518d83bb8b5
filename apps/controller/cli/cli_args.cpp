/*
 * Defines the controller's command tree (seven global options, ten subcommands, and shared
 * builders for arguments that several subcommands repeat) and turns the parser's matches into the
 * Args record. parse_controller_args builds the tree and runs cli::parse. It then calls
 * controller_args_from_matches, which reads the global options and hands the chosen subcommand's
 * own matches to command_from_matches. That function fills the matching ControllerCommand variant
 * and the check part of --device. Each MatchReader is checked for an error only once, after all
 * its reads. The option name strings read back here must equal those declared in
 * build_controller_command.
 */
#include "controller/cli/cli_args.h"

#include <fmt/format.h>

#include <utility>

#include "cli/device_target.h"
#include "cli/tcp_endpoint.h"
#include "controller/store/session_store.h"

namespace ov::controller {

using cli::Arg;
using cli::ValueKind;

namespace {

// Required --device, checked by cli::device_target_rule at parse time so that read_device_target
// can split it later; every subcommand except login, list and discover uses it.
Arg device_arg() {
  return Arg::value("device", "DEVICE")
      .help("目标设备 ID")
      .required()
      .rule(cli::device_target_rule);
}

// Each subcommand passes its own default text, so the three echo commands send different messages
// when --message is omitted.
Arg message_arg(std::string default_text) {
  return Arg::value("message", "MESSAGE").help("消息内容").default_value(std::move(default_text));
}

// Has no default, so cli::optional_endpoint yields nullopt when it is absent, which the direct
// commands treat as "discover by --device"; hold declares its own required --addr instead.
Arg optional_addr_arg() {
  return Arg::value("addr", "ADDR", ValueKind::SocketAddress)
      .help("被控端地址（host:port）；缺省时按 --device 走 UDP 发现再直连");
}

// The default is text parsed as U64 like user input; it matches the 10 in the header's stream
// structs.
Arg stream_secs_arg() {
  return Arg::value("secs", "SECS", ValueKind::U64).help("收流时长（秒）").default_value("10");
}

// Declared as U8 so that the read back as std::uint8_t below matches the declared kind.
Arg fps_arg() {
  return Arg::value("fps", "FPS", ValueKind::U8).help("请求帧率").default_value("30");
}

// Optional for connect-auto and stream-auto; absent means the connection runs its own discovery.
Arg direct_addr_arg() {
  return Arg::value("direct-addr", "DIRECT_ADDR", ValueKind::SocketAddress)
      .help("强制直连地址（跳过 UDP 发现；断线降级验收经代理时用）");
}

}  // namespace

// Defaults are given as text and parsed by their ValueKind, and they mirror the Args defaults in
// the header (42117, 43121). --sessions has no default value, only help text naming the path, so
// Args::sessions stays empty unless it is given.
cli::Command build_controller_command() {
  cli::Command command("ov-controller");
  // Reached as `ovalink controller`: its usage lines say so.
  command.invoked_as("controller")
      .about("Vantorra 主控端")
      .subcommand_required()
      .arg_required_else_help()
      .arg(Arg::value("gateway", "GATEWAY", ValueKind::SocketAddress)
               .help("网关地址")
               .default_value("127.0.0.1:42117")
               .global())
      .arg(Arg::value("token-pass", "TOKEN_PASS")
               .help("认证口令（或用 --auth-token 传登录签发的 hex token）")
               .default_value(std::string(kDefaultTokenPass))
               .global())
      .arg(Arg::value("auth-token", "AUTH_TOKEN")
               .help("用户 token（login 命令签发的 64 位 hex；与 --token-pass 二选一）")
               .global())
      .arg(Arg::value("password", "PASSWORD")
               .help("访问码（Phase 2 免密会话）：显式访问码验证；验证通过后被控端签发 "
                     "session_token 并保存到 sessions.json。缺省时若已有该设备会话则自动 "
                     "免密带出，否则回退 --token-pass / --auth-token。")
               .global())
      // The default named where this user's file really is.
      .arg(Arg::value("sessions", "SESSIONS", ValueKind::Path)
               .help(fmt::format("免密会话文件路径（缺省 {}）", default_sessions_path().string()))
               .global())
      .arg(Arg::flag("no-session").help("验证成功但不保存免密会话（临时主控场景）").global())
      .arg(Arg::value("discovery-port", "DISCOVERY_PORT", ValueKind::U16)
               .help("UDP 发现端口")
               .default_value("43121")
               .global());

  // login declares its own --password, which takes precedence over the global one, so here it is
  // the gateway sign-in password, read from the subcommand matches.
  cli::Command login("login");
  login.about("用户登录（M4 管理面）：用户名+口令 → 签发 token，后续命令用 --auth-token 传入")
      .arg(Arg::value("user", "USER").required())
      .arg(Arg::value("password", "PASSWORD").required());
  command.subcommand(std::move(login));

  // No options, so its variant is the empty List.
  command.subcommand(cli::Command("list").about("列出在线设备（经网关）"));

  // wait-ms defaults to 1500, the same as Discover::wait_ms.
  cli::Command discover("discover");
  discover.about("局域网发现设备（UDP 广播，P1 直连前置）")
      .arg(Arg::value("wait-ms", "WAIT_MS", ValueKind::U64)
               .help("等待应答时长（毫秒）")
               .default_value("1500"));
  command.subcommand(std::move(discover));

  cli::Command connect("connect");
  connect.about("连接指定设备并发一条加密测试消息（P2 网关桥接路径）")
      .arg(device_arg())
      .arg(message_arg("hello from controller"));
  command.subcommand(std::move(connect));

  // --fp is optional and is cross-checked against the check part of --device when reading the
  // matches.
  cli::Command connect_direct("connect-direct");
  connect_direct.about("P1 直连握手 + echo 测试（不经网关）")
      .arg(optional_addr_arg())
      .arg(device_arg())
      .arg(Arg::value("fp", "FP")
               .help("MAC 指纹期望（短码，如 1A2B3C；防误连，§6.7，host 比对不符即拒）"))
      .arg(message_arg("hello direct"));
  command.subcommand(std::move(connect_direct));

  // Here --addr is required, which is why it is read with required_endpoint and not
  // optional_endpoint.
  cli::Command hold("hold");
  hold.about(
          "保持直连会话并报告 SessionRevoked（Phase 3 §6.8 验收/诊断）： 配合 `ovalink host "
          "passwd` 验证旧活动会话 ≤3s 断开且收到 0x2A。")
      .arg(Arg::value("addr", "ADDR", ValueKind::SocketAddress)
               .help("被控端地址（host:port）")
               .required())
      .arg(device_arg())
      .arg(Arg::value("secs", "SECS", ValueKind::U64)
               .help("最长保持秒数（passwd 后应在数秒内收到 SessionRevoked）")
               .default_value("25"));
  command.subcommand(std::move(hold));

  cli::Command stream("stream");
  stream.about("收流测试：经网关桥接路径请求屏幕流并解码统计（P2 路径）")
      .arg(device_arg())
      .arg(fps_arg())
      .arg(stream_secs_arg());
  command.subcommand(std::move(stream));

  cli::Command stream_direct("stream-direct");
  stream_direct.about("收流测试：P1 直连路径（UDP 发现 → 直连 → 屏幕流）")
      .arg(optional_addr_arg())
      .arg(device_arg())
      .arg(fps_arg())
      .arg(stream_secs_arg());
  command.subcommand(std::move(stream_direct));

  cli::Command connect_auto("connect-auto");
  connect_auto.about("连接管理器：本地发现 → 直连 → 自动降级网关桥接（M3 路径决策）")
      .arg(device_arg())
      .arg(direct_addr_arg())
      .arg(message_arg("hello auto"));
  command.subcommand(std::move(connect_auto));

  cli::Command stream_auto("stream-auto");
  stream_auto.about("托管收流：路径决策 + 断线自动降级重连（M3 会话降级）")
      .arg(device_arg())
      .arg(direct_addr_arg())
      .arg(fps_arg())
      .arg(stream_secs_arg());
  command.subcommand(std::move(stream_auto));
  return command;
}

namespace {

using Reader = cli::MatchReader;

/// The subcommand and the check part of its --device, if it has one.
struct ReadCommand {
  // Set by exactly one branch of command_from_matches.
  ControllerCommand command;
  // Empty for login, list and discover, and when --device was only a number. For connect-direct it
  // is replaced by the normalised --fp.
  std::optional<std::string> device_check;
};

// Dispatches on the subcommand name, which must equal a name declared in build_controller_command.
// Each branch reads only its own options, and any reader error is returned after the branch.
[[nodiscard]] std::expected<ReadCommand, std::string> command_from_matches(
    std::string_view name, const cli::Matches& matches) {
  using C = ControllerCommand;
  Reader r(matches);
  ReadCommand read;
  ControllerCommand& command = read.command;
  // Every subcommand but login, list and discover names its host.
  const bool names_device = name != "login" && name != "list" && name != "discover";
  cli::DeviceTarget device;
  if (names_device) {
    // device.check is set only when the display form with its check part was given.
    device = cli::read_device_target(r, "device");
    read.device_check = device.check;
  }
  if (name == "login") {
    C::Login v;
    v.user = r.text("user");
    v.password = r.text("password");
    command.value = std::move(v);
  } else if (name == "list") {
    command.value = C::List{};
  } else if (name == "discover") {
    command.value = C::Discover{r.number<std::uint64_t>("wait-ms")};
  } else if (name == "connect") {
    C::Connect v;
    v.device = device.id;
    v.message = r.text("message");
    command.value = std::move(v);
  } else if (name == "connect-direct") {
    C::ConnectDirect v;
    v.addr = cli::optional_endpoint(r, "addr");
    v.device = device.id;
    v.fp = r.optional_text("fp");
    // Only when both are present: conflicting fingerprints fail here, before any connection is
    // made.
    if (v.fp && device.check && !cli::same_check_part(*v.fp, *device.check)) {
      return std::unexpected("the check part of '--device <DEVICE>' (" + *device.check +
                             ") differs from '--fp <FP>' (" + *v.fp + ")");
    }
    // The host compares the fingerprint as it prints it: the check part's upper-cased form,
    // whether it came with --device or with --fp alone.
    v.fp = v.fp ? std::optional(cli::printed_check_part(*v.fp)) : device.check;
    // Args::device_check follows the chosen fp, so both carry the same text even when only --fp
    // was given.
    read.device_check = v.fp;
    v.message = r.text("message");
    command.value = std::move(v);
  } else if (name == "hold") {
    C::Hold v;
    v.addr = cli::required_endpoint(r, "addr");
    v.device = device.id;
    v.secs = r.number<std::uint64_t>("secs");
    // Copied rather than moved: Hold holds only an endpoint and integers.
    command.value = v;
  } else if (name == "stream") {
    C::Stream v;
    v.device = device.id;
    v.fps = r.number<std::uint8_t>("fps");
    v.secs = r.number<std::uint64_t>("secs");
    command.value = v;
  } else if (name == "stream-direct") {
    C::StreamDirect v;
    v.addr = cli::optional_endpoint(r, "addr");
    v.device = device.id;
    v.fps = r.number<std::uint8_t>("fps");
    v.secs = r.number<std::uint64_t>("secs");
    command.value = v;
  } else if (name == "connect-auto") {
    C::ConnectAuto v;
    v.device = device.id;
    v.direct_addr = cli::optional_endpoint(r, "direct-addr");
    v.message = r.text("message");
    command.value = std::move(v);
  } else if (name == "stream-auto") {
    C::StreamAuto v;
    v.device = device.id;
    v.direct_addr = cli::optional_endpoint(r, "direct-addr");
    v.fps = r.number<std::uint8_t>("fps");
    v.secs = r.number<std::uint64_t>("secs");
    command.value = v;
  } else {
    // Reached only for a name that has no branch above.
    return std::unexpected("unrecognized subcommand '" + std::string(name) + "'");
  }
  // Reads that failed may have left defaults in `read`; this check keeps them from escaping.
  if (r.error()) return std::unexpected(*r.error());
  return read;
}

}  // namespace

// Global options are read first, and their errors return before the subcommand is examined.
std::expected<Args, std::string> controller_args_from_matches(const cli::Matches& matches) {
  Reader r(matches);
  Args args;
  args.gateway = cli::required_endpoint(r, "gateway");
  args.token_pass = r.text("token-pass");
  args.auth_token = r.optional_text("auth-token");
  args.password = r.optional_text("password");
  // No default is declared, so sessions stays nullopt when the option is absent.
  if (auto sessions = r.optional_text("sessions")) args.sessions = std::filesystem::path(*sessions);
  // A flag carries no value, so only its presence is tested.
  args.no_session = matches.contains("no-session");
  args.discovery_port = r.number<std::uint16_t>("discovery-port");
  if (r.error()) return std::unexpected(*r.error());
  const cli::Matches* sub = matches.subcommand_matches();
  // The tree requires a subcommand, so this only guards matches that lack one anyway.
  if (sub == nullptr) return std::unexpected(std::string("no subcommand was given"));
  // The name comes from the top-level matches, and the options from the subcommand's own matches.
  auto read = command_from_matches(matches.subcommand_name(), *sub);
  if (!read) return std::unexpected(read.error());
  args.command = std::move(read->command);
  args.device_check = std::move(read->device_check);
  return args;
}

std::expected<Args, cli::ParseStop> parse_controller_args(std::span<const std::string> args) {
  // Built on each call, and the same tree is used both to parse and to format a later usage error.
  const cli::Command command = build_controller_command();
  auto matches = cli::parse(command, args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto parsed = controller_args_from_matches(*matches);
  // A read error is turned into a usage error against the same tree and args, so it prints and
  // exits like a parse error.
  if (!parsed) return std::unexpected(cli::usage_error(command, args, parsed.error()));
  return std::move(*parsed);
}

}  // namespace ov::controller
