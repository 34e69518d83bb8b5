#include "controller/cli/cli_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/store/session_store.h"
#include "tests/support/cli_case_helpers.h"

namespace ov::controller {
namespace {

using testsupport::endpoint;
using testsupport::joined;
using C = ControllerCommand;

std::expected<Args, cli::ParseStop> parse(std::vector<std::string> items) {
  items.insert(items.begin(), "/usr/bin/ovalink");
  return parse_controller_args(items);
}

TEST(ControllerCliArgsTest, CommandOptionsAndTheirDefaults) {
  auto args = parse({"list"});
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(args->gateway, endpoint("127.0.0.1", 42117));
  EXPECT_EQ(args->token_pass, kDefaultTokenPass);
  EXPECT_EQ(kDefaultTokenPass.size(), 10u);
  EXPECT_FALSE(args->auth_token);
  EXPECT_FALSE(args->password);
  EXPECT_FALSE(args->sessions);
  EXPECT_FALSE(args->no_session);
  EXPECT_EQ(args->discovery_port, 43121);
  EXPECT_TRUE(std::holds_alternative<C::List>(args->command.value));

  auto given = parse({"--gateway", "[::1]:42117", "--token-pass", "p", "--auth-token=t",
                      "--password", "Code23456789", "--sessions", "/tmp/s.json", "--no-session",
                      "--discovery-port", "0", "list"});
  ASSERT_TRUE(given) << given.error().text;
  EXPECT_EQ(given->gateway, endpoint("::1", 42117));
  EXPECT_EQ(given->token_pass, "p");
  EXPECT_EQ(given->auth_token, "t");
  EXPECT_EQ(given->password, "Code23456789");
  EXPECT_EQ(given->sessions, std::filesystem::path("/tmp/s.json"));
  EXPECT_TRUE(given->no_session);
  EXPECT_EQ(given->discovery_port, 0);
}

TEST(ControllerCliArgsTest, SubcommandRecordsAndDefaults) {
  auto login = parse({"login", "--user", "ann", "--password", "pw"});
  ASSERT_TRUE(login) << login.error().text;
  EXPECT_FALSE(login->password);  // the command's own --password stays absent
  const auto& l = std::get<C::Login>(login->command.value);
  EXPECT_EQ(l.user, "ann");
  EXPECT_EQ(l.password, "pw");

  auto discover = parse({"discover"});
  ASSERT_TRUE(discover);
  EXPECT_EQ(std::get<C::Discover>(discover->command.value).wait_ms, 1500u);

  auto connect = parse({"--gateway", "10.0.0.9:42117", "connect", "--device", "7"});
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->gateway, endpoint("10.0.0.9", 42117));
  EXPECT_EQ(std::get<C::Connect>(connect->command.value).device, 7u);
  EXPECT_EQ(std::get<C::Connect>(connect->command.value).message, "hello from controller");

  auto direct = parse({"connect-direct", "--device", "4294967295"});
  ASSERT_TRUE(direct);
  const auto& d = std::get<C::ConnectDirect>(direct->command.value);
  EXPECT_FALSE(d.addr);
  EXPECT_EQ(d.device, 4294967295u);
  EXPECT_FALSE(d.fp);
  EXPECT_EQ(d.message, "hello direct");

  auto direct_full = parse({"connect-direct", "--addr", "[::1]:43120", "--device", "1", "--fp",
                            "1A2B3C", "--message", "你好"});
  ASSERT_TRUE(direct_full);
  const auto& df = std::get<C::ConnectDirect>(direct_full->command.value);
  EXPECT_EQ(df.addr, endpoint("::1", 43120));
  EXPECT_EQ(df.fp, "1A2B3C");
  EXPECT_EQ(df.message, "你好");

  auto hold = parse({"hold", "--addr", "127.0.0.1:43120", "--device", "3"});
  ASSERT_TRUE(hold);
  const auto& h = std::get<C::Hold>(hold->command.value);
  EXPECT_EQ(h.addr, endpoint("127.0.0.1", 43120));
  EXPECT_EQ(h.device, 3u);
  EXPECT_EQ(h.secs, 25u);

  auto stream = parse({"stream", "--device", "1", "--fps", "0"});
  ASSERT_TRUE(stream);
  EXPECT_EQ(std::get<C::Stream>(stream->command.value).fps, 0);
  EXPECT_EQ(std::get<C::Stream>(stream->command.value).secs, 10u);

  auto stream_direct = parse({"stream-direct", "--device", "1"});
  ASSERT_TRUE(stream_direct);
  EXPECT_EQ(std::get<C::StreamDirect>(stream_direct->command.value).fps, 30);
  EXPECT_EQ(std::get<C::StreamDirect>(stream_direct->command.value).secs, 10u);

  auto auto_connect = parse({"connect-auto", "--device", "1", "--direct-addr", "127.0.0.1:9"});
  ASSERT_TRUE(auto_connect);
  const auto& ca = std::get<C::ConnectAuto>(auto_connect->command.value);
  EXPECT_EQ(ca.direct_addr, endpoint("127.0.0.1", 9));
  EXPECT_EQ(ca.message, "hello auto");

  auto auto_stream =
      parse({"stream-auto", "--device", "1", "--fps", "255", "--secs", "18446744073709551615"});
  ASSERT_TRUE(auto_stream);
  const auto& sa = std::get<C::StreamAuto>(auto_stream->command.value);
  EXPECT_FALSE(sa.direct_addr);
  EXPECT_EQ(sa.fps, 255);
  EXPECT_EQ(sa.secs, UINT64_MAX);
}

TEST(ControllerCliArgsTest, RejectedCommandLines) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"--gateway", "127.0.0.1:42117"},
      {"connect"},
      {"--device", "1", "connect"},
      {"stream", "--device", "1", "--fps", "256"},
      {"stream", "--device", "4294967296"},
      {"--discovery-port", "65536", "list"},
      {"hold", "--device", "1"},
      {"connect-direct", "--device", "1", "--addr", "localhost:43120"},
      {"login", "--user", "ann"},
      {"--password", "pw", "login", "--user", "ann"},
      {"--no-session", "--no-session", "list"},
      {"--no-session=true", "list"},
      {"list", "discover"},
      {"list", "extra"},
      {"lists"},
      {"discover", "--wait-ms", "-5"},
      {"connect", "--device", "1", "--device", "2"},
      {"connect", "--device", "1", "--fp", "x"},
      {"--password", "a", "connect", "--device", "1", "--password", "b"},
      {"connect", "--device", "1", "--no-session", "--no-session"},
      {"connect-direct", "--device", "1-1A2B3C", "--fp", "1A2B3D"},
  };
  for (const auto& row : rows) {
    auto args = parse(row);
    ASSERT_FALSE(args) << joined(row);
    EXPECT_EQ(args.error().exit_code(), 2) << joined(row) << "\n" << args.error().text;
  }
}

// What the host prints at its first run ("主控连接：ovalink controller connect-direct --device
// {display id} --password {code}") and the desktop application shows must work as given.
TEST(ControllerCliArgsTest, CommandOptionsAfterTheSubcommandAndTheDisplayId) {
  auto printed =
      parse({"connect-direct", "--device", "1101113233-10EBAD", "--password", "Ab3dEf7gHj9k"});
  ASSERT_TRUE(printed) << printed.error().text;
  EXPECT_EQ(printed->password, "Ab3dEf7gHj9k");
  const auto& direct = std::get<C::ConnectDirect>(printed->command.value);
  EXPECT_EQ(direct.device, 1101113233u);
  EXPECT_EQ(direct.fp, "10EBAD");  // the host checks it in the handshake
  EXPECT_EQ(printed->device_check, "10EBAD");

  auto after = parse({"stream", "--device", "7-a1b2c3", "--gateway", "10.0.0.9:42117",
                      "--auth-token", "t", "--no-session", "--sessions", "/tmp/s.json",
                      "--token-pass", "p", "--discovery-port", "9"});
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->gateway, endpoint("10.0.0.9", 42117));
  EXPECT_EQ(after->auth_token, "t");
  EXPECT_TRUE(after->no_session);
  EXPECT_EQ(after->sessions, std::filesystem::path("/tmp/s.json"));
  EXPECT_EQ(after->token_pass, "p");
  EXPECT_EQ(after->discovery_port, 9);
  EXPECT_EQ(std::get<C::Stream>(after->command.value).device, 7u);
  EXPECT_EQ(after->device_check, "A1B2C3");

  auto plain = parse({"hold", "--addr", "127.0.0.1:1", "--device", "42"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->device_check);

  // The check part and --fp name one fingerprint whatever the case of their letters; the
  // host is sent the form it prints, also when --fp alone names it.
  const std::pair<const char*, const char*> same_fps[] = {
      {"1-1A2B3C", "1A2B3C"},  {"42-1a2b3c", "1a2b3c"}, {"42-1A2B3C", "1a2b3c"},
      {"42-1a2b3c", "1A2B3C"}, {"42", "1a2b3c"},        {"42", "1A2b3C"}};
  for (const auto& [device, fp] : same_fps) {
    auto same_fp = parse({"connect-direct", "--device", device, "--fp", fp});
    ASSERT_TRUE(same_fp) << device << " " << fp << ": " << same_fp.error().text;
    EXPECT_EQ(std::get<C::ConnectDirect>(same_fp->command.value).fp, "1A2B3C")
        << device << " " << fp;
  }

  // After login its own --password is the user's password; the command's stays absent.
  auto login = parse({"login", "--user", "ann", "--password", "pw", "--gateway", "1.2.3.4:5"});
  ASSERT_TRUE(login) << login.error().text;
  EXPECT_FALSE(login->password);
  EXPECT_EQ(std::get<C::Login>(login->command.value).password, "pw");
  EXPECT_EQ(login->gateway, endpoint("1.2.3.4", 5));
}

// The rule itself is cli/device_target.h's and tested there; here its reason reaches the
// controller's error line.
TEST(ControllerCliArgsTest, DeviceIdsThatAreRefusedSayWhy) {
  auto refused = parse({"connect-direct", "--device", "1101113233-10EBAZ"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().exit_code(), 2);
  EXPECT_TRUE(refused.error().text.starts_with(
      "error: invalid value '1101113233-10EBAZ' for '--device <DEVICE>': the part after '-' "
      "must be the host's 6-digit MAC short code, as in 1101113233-1A2B3C\n"))
      << refused.error().text;
  auto clash = parse({"connect-direct", "--device", "1-1A2B3C", "--fp", "1A2B3D"});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().text.starts_with(
      "error: the check part of '--device <DEVICE>' (1A2B3C) differs from '--fp <FP>' (1A2B3D)\n"))
      << clash.error().text;
}

TEST(ControllerCliArgsTest, HelpTexts) {
  auto top = parse({"--help"});
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().exit_code(), 0);
  const std::string& text = top.error().text;
  EXPECT_TRUE(
      text.starts_with("Vantorra 主控端\n\nUsage: ovalink controller [OPTIONS] <COMMAND>\n"))
      << text;
  const char* in_order[] = {"  login ",
                            "  list ",
                            "  discover ",
                            "  connect ",
                            "  connect-direct ",
                            "  hold ",
                            "  stream ",
                            "  stream-direct ",
                            "  connect-auto ",
                            "  stream-auto ",
                            "  help ",
                            "--gateway <GATEWAY>",
                            "--token-pass <TOKEN_PASS>",
                            "--auth-token <AUTH_TOKEN>",
                            "--password <PASSWORD>",
                            "--sessions <SESSIONS>",
                            "--no-session ",
                            "--discovery-port <DISCOVERY_PORT>",
                            "-h, --help"};
  std::size_t at = 0;
  for (const char* part : in_order) {
    const auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << text;
    at = found;
  }
  EXPECT_NE(text.find("网关地址 [default: 127.0.0.1:42117]"), std::string::npos);
  EXPECT_NE(text.find("[default: " + std::string(kDefaultTokenPass) + "]"), std::string::npos);
  EXPECT_NE(text.find("免密会话文件路径（缺省 " + default_sessions_path().string() + "）"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("%APPDATA%"), std::string::npos) << text;

  auto hold = parse({"help", "hold"});
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().exit_code(), 0);
  EXPECT_TRUE(hold.error().text.starts_with(
      "保持直连会话并报告 SessionRevoked（Phase 3 §6.8 验收/诊断）： 配合 `ovalink host passwd` "
      "验证旧活动会话 ≤3s 断开且收到 0x2A。\n\nUsage: ovalink controller hold [OPTIONS] --addr "
      "<ADDR> "
      "--device <DEVICE>\n"))
      << hold.error().text;
  // The command's options are accepted after the subcommand too, and listed there.
  EXPECT_NE(hold.error().text.find("--password <PASSWORD>"), std::string::npos);

  auto connect = parse({"connect", "-h"});
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().exit_code(), 0);
  EXPECT_NE(connect.error().text.find("消息内容 [default: hello from controller]"),
            std::string::npos);
}

}  // namespace
}  // namespace ov::controller
