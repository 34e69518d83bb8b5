/*
 * Checks parse_host_args through whole command lines: defaults, each run option's field, value
 * forms and bounds, subcommands mixed with run options, the two meanings of --password, rejected
 * lines, help requests and the help text's content and order. Success gives Args; a stop gives
 * text and an exit code, 2 for errors and 0 for help.
 */
#include "host/cli/cli_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/host_identity.h"

namespace ov::host {
namespace {

// The parser takes the full argument list, so a program path is put first in argv[0]'s place.
std::expected<Args, cli::ParseStop> parse(std::vector<std::string> items) {
  items.insert(items.begin(), "/usr/bin/ovalink");
  return parse_host_args(items);
}

// Brackets each item so a failure shows its bounds: {"--name"} reads [--name], and an empty or
// spaced item stays visible.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "[" + item + "]";
  return out;
}

// Nothing given: every optional field and flag stays unset, ports default to 43120 and 43121 and
// the bit rate to 5000 kbps.
TEST(HostCliArgsTest, NoArgumentsGiveTheDefaults) {
  auto args = parse({});
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_FALSE(args->gateway);
  EXPECT_FALSE(args->direct);
  EXPECT_FALSE(args->device_id);
  EXPECT_FALSE(args->name);
  EXPECT_FALSE(args->password);
  EXPECT_FALSE(args->legacy_shared_token);
  EXPECT_FALSE(args->config);
  EXPECT_EQ(args->listen_port, 43120);
  EXPECT_EQ(args->discovery_port, 43121);
  EXPECT_EQ(args->bitrate, 5000u);
  EXPECT_FALSE(args->require_v2);
  EXPECT_FALSE(args->allow_legacy_relay);
  EXPECT_FALSE(args->view_only);
  EXPECT_FALSE(args->service);
  EXPECT_FALSE(args->command);
}

// Edge values are accepted as given: 0 for device id, listen port and bit rate, 65535 for the
// discovery port, a non-ASCII name and a relative config path.
TEST(HostCliArgsTest, EveryRunOptionFillsItsField) {
  auto args = parse({"--gateway",
                     "10.0.0.5:42117",
                     "--device-id",
                     "0",
                     "--name",
                     "书房",
                     "--password",
                     "abcDEF234567",
                     "--legacy-shared-token",
                     "phrase",
                     "--config",
                     "./rel/host.json",
                     "--listen-port",
                     "0",
                     "--discovery-port",
                     "65535",
                     "--bitrate",
                     "0",
                     "--require-v2",
                     "--allow-legacy-relay",
                     "--view-only",
                     "--service"});
  ASSERT_TRUE(args) << args.error().text;
  ASSERT_TRUE(args->gateway);
  // The gateway is parsed into an address and prints back in the form given.
  EXPECT_EQ(args->gateway->to_string(), "10.0.0.5:42117");
  EXPECT_FALSE(args->direct);
  EXPECT_EQ(args->device_id, 0u);
  EXPECT_EQ(args->name, "书房");
  EXPECT_EQ(args->password, "abcDEF234567");
  EXPECT_EQ(args->legacy_shared_token, "phrase");
  EXPECT_EQ(args->config, "./rel/host.json");
  EXPECT_EQ(args->listen_port, 0);
  EXPECT_EQ(args->discovery_port, 65535);
  EXPECT_EQ(args->bitrate, 0u);
  EXPECT_TRUE(args->require_v2);
  EXPECT_TRUE(args->allow_legacy_relay);
  EXPECT_TRUE(args->view_only);
  EXPECT_TRUE(args->service);
}

// The --option=value form with a bracketed IPv6 host, the --token-pass alias filling
// legacy_shared_token, and 2^32 − 1 as the largest device id and bit rate.
TEST(HostCliArgsTest, GatewayForms) {
  auto v6 = parse({"--gateway=[::1]:42117"});
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->gateway->to_string(), "[::1]:42117");
  auto alias = parse({"--token-pass", "shared phrase"});
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->legacy_shared_token, "shared phrase");
  auto bigs = parse({"--device-id", "4294967295", "--bitrate=4294967295"});
  ASSERT_TRUE(bigs);
  EXPECT_EQ(bigs->device_id, 4294967295u);
  EXPECT_EQ(bigs->bitrate, 4294967295u);
}

// A subcommand may stand before or after run options, which still fill Args; variant is the
// subcommand's index in HostCommand::value: install 0, uninstall 1, show 2, passwd 3.
TEST(HostCliArgsTest, SubcommandsWithRunOptionsOnEitherSide) {
  struct Row {
    std::vector<std::string> items;
    std::size_t variant;  // index into HostCommand::value
    bool direct;
    std::optional<std::string> gateway;
  };
  const Row rows[] = {
      {{"install", "--direct"}, 0, true, std::nullopt},
      {{"--direct", "install"}, 0, true, std::nullopt},
      {{"install", "--gateway", "10.0.0.5:42117"}, 0, false, "10.0.0.5:42117"},
      {{"uninstall"}, 1, false, std::nullopt},
      {{"show", "--config", "C:\\x\\host.json"}, 2, false, std::nullopt},
      {{"passwd"}, 3, false, std::nullopt},
  };
  for (const auto& row : rows) {
    auto args = parse(row.items);
    ASSERT_TRUE(args) << joined(row.items) << "\n" << args.error().text;
    ASSERT_TRUE(args->command) << joined(row.items);
    EXPECT_EQ(args->command->value.index(), row.variant) << joined(row.items);
    EXPECT_EQ(args->direct, row.direct) << joined(row.items);
    // Both sides are optional strings, nullopt when no gateway was set.
    EXPECT_EQ(args->gateway ? std::optional(args->gateway->to_string()) : std::nullopt, row.gateway)
        << joined(row.items);
  }
  // --config after show still lands in Args::config, the backslashed path unchanged.
  auto show = parse({"show", "--config", "C:\\x\\host.json"});
  EXPECT_EQ(show->config, "C:\\x\\host.json");
}

// After passwd, --password is the subcommand's new code and leaves Args::password unset; before
// it, it is the run option and the subcommand's code stays unset.
TEST(HostCliArgsTest, PasswdOwnPasswordAgainstTheRunOption) {
  auto own = parse({"passwd", "--password", "NewCode23456"});
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->password);
  ASSERT_TRUE(std::holds_alternative<HostCommand::Passwd>(own->command->value));
  EXPECT_EQ(std::get<HostCommand::Passwd>(own->command->value).password, "NewCode23456");

  auto run_option = parse({"--password", "OldCode23456", "passwd"});
  ASSERT_TRUE(run_option);
  EXPECT_EQ(run_option->password, "OldCode23456");
  EXPECT_FALSE(std::get<HostCommand::Passwd>(run_option->command->value).password);
}

// Each line stops with exit code 2 and text starting "error: " that includes the usage line. Rows:
// --gateway with --direct even across a subcommand, a host name or a missing port, ports and
// device id out of range (65536, −1, 2^32), a fractional bit rate, the alias with its long name, a
// repeated flag, a value on a flag, an option missing its value, an unknown word, two subcommands,
// an abbreviated option and an unknown short flag.
TEST(HostCliArgsTest, RejectedCommandLines) {
  const std::vector<std::vector<std::string>> rows = {
      {"--gateway", "10.0.0.5:42117", "--direct"},
      {"--direct", "install", "--gateway", "10.0.0.5:42117"},
      {"--gateway", "gw.example:42117"},
      {"--gateway", "10.0.0.5"},
      {"--listen-port", "65536"},
      {"--listen-port", "-1"},
      {"--device-id", "4294967296"},
      {"--bitrate", "1.5"},
      {"--token-pass", "a", "--legacy-shared-token", "b"},
      {"--direct", "--direct"},
      {"--direct=yes"},
      {"--name"},
      {"hello"},
      {"install", "show"},
      {"--gate", "10.0.0.5:42117"},
      {"-d"},
  };
  for (const auto& row : rows) {
    auto args = parse(row);
    ASSERT_FALSE(args) << joined(row);
    EXPECT_EQ(args.error().exit_code(), 2) << joined(row);
    EXPECT_TRUE(args.error().text.starts_with("error: ")) << joined(row);
    EXPECT_NE(args.error().text.find("\nUsage: ovalink "), std::string::npos) << joined(row);
  }
}

// Help, asked for in any of these forms, also ends parsing on the error side, but with exit code
// 0.
TEST(HostCliArgsTest, HelpRequests) {
  const std::vector<std::vector<std::string>> rows = {
      {"--help"}, {"-h"}, {"help"}, {"help", "passwd"}, {"passwd", "--help"}, {"install", "-h"},
  };
  for (const auto& row : rows) {
    auto args = parse(row);
    ASSERT_FALSE(args) << joined(row);
    EXPECT_EQ(args.error().exit_code(), 0) << joined(row);
  }
}

TEST(HostCliArgsTest, HelpListsEverythingInOrderWithoutTheAlias) {
  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  const std::string& text = help.error().text;
  // The help opens with the program's title and usage line.
  EXPECT_TRUE(text.starts_with("Vantorra 被控端\n\nUsage: ovalink host [OPTIONS] [COMMAND]\n"))
      << text;
  const char* in_order[] = {"  install ",
                            "  uninstall ",
                            "  show ",
                            "  passwd ",
                            "  help ",
                            "--gateway <GATEWAY>",
                            "--direct ",
                            "--device-id <DEVICE_ID>",
                            "--name <NAME>",
                            "--password <PASSWORD>",
                            "--legacy-shared-token <LEGACY_SHARED_TOKEN>",
                            "--config <CONFIG>",
                            "--listen-port <LISTEN_PORT>",
                            "--discovery-port <DISCOVERY_PORT>",
                            "--bitrate <BITRATE>",
                            "--require-v2 ",
                            "--allow-legacy-relay ",
                            "--view-only ",
                            "--service ",
                            "-h, --help"};
  // Each search starts where the last part was found, so the parts must appear in this order.
  std::size_t at = 0;
  for (const char* part : in_order) {
    const auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << text;
    at = found;
  }
  // The alias is accepted but never listed.
  EXPECT_EQ(text.find("token-pass"), std::string::npos);
  // Defaults are shown in each option's help line.
  EXPECT_NE(text.find("直连 TCP 监听端口（0 = 不开直连） [default: 43120]"), std::string::npos);
  EXPECT_NE(text.find("UDP 发现端口 [default: 43121]"), std::string::npos);
  EXPECT_NE(text.find("视频目标码率（kbps） [default: 5000]"), std::string::npos);
  // The default where this user's identity really is, in this system's words.
  EXPECT_NE(text.find("host.json 路径覆盖（默认 " + identity::default_identity_path().string() +
                      "；测试/多实例用）"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("服务模式（由系统服务 ov-host 的启动器拉起"), std::string::npos) << text;
  EXPECT_NE(text.find("注册为系统服务 ov-host（开机自启"), std::string::npos) << text;
  EXPECT_NE(text.find("删除系统服务 ov-host（需管理员权限）"), std::string::npos) << text;
  // The help for this platform carries no Windows-only words.
  for (const char* windows_word : {"%ProgramData%", "Windows", "SCM"}) {
    EXPECT_EQ(text.find(windows_word), std::string::npos) << windows_word << "\n" << text;
  }

  // help passwd gives the subcommand's own help, starting with its description.
  auto passwd = parse({"help", "passwd"});
  ASSERT_FALSE(passwd);
  EXPECT_TRUE(passwd.error().text.starts_with(
      "更换本机访问码（§6.8）：token 更换、凭据纪元 +1、旧码即刻失效； 运行中的 host ≤3s "
      "内热载生效，活动会话收 SessionRevoked 断开。\n"))
      << passwd.error().text;
  // The subcommand's own --password, not the run option's help text.
  const std::string& sub = passwd.error().text;
  const auto line = sub.find("      --password <PASSWORD>");
  ASSERT_NE(line, std::string::npos) << sub;
  // The row runs from the option to the end of its line.
  const std::string row = sub.substr(line, sub.find('\n', line) - line);
  EXPECT_TRUE(row.ends_with(" 指定新访问码（缺省自动生成 12 位，仅打印一次；明文不落盘）")) << row;
  // The run option's --password description must not appear in the subcommand's help.
  EXPECT_EQ(sub.find("本机访问码（这台机器的密码"), std::string::npos) << sub;
}

}  // namespace
}  // namespace ov::host
