// The real `ovalink` binary against tables of argument lists: what each role word and each
// command line prints where, and the exit code. Nothing here starts a host run or sends
// a packet: accepted host command lines end in `show` on a temp path, accepted controller
// command lines in subcommands that fail at once on loopback.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controller/cli/cli_args.h"
#include "gateway/cli/cli_args.h"
#include "host/cli/cli_args.h"
#include "ovalink/dispatch_role.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;
};

/// Runs `program` with `args` and the current environment changed by `env` (a value of
/// nullopt removes the variable); collects both streams and the exit code.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const ov::testsupport::Env& env) {
  ov::testsupport::Child child(program, args, env);
  const int code = child.finish();
  return {child.out(), child.err(), code};
}

/// One row: arguments after the program path, and what must (or must not) show.
struct Row {
  std::vector<std::string> args;
  int code;
  std::vector<std::string> out_has;  // fragments of standard output
  std::vector<std::string> err_has;  // fragments of standard error
  bool out_empty = false;
  bool err_empty = false;
};

std::string describe(const std::vector<std::string>& args) {
  std::string out = "ovalink";
  for (const auto& arg : args) out += " [" + arg + "]";
  return out;
}

class CliTableTest : public ::testing::Test {
 protected:
  /// Runs each row with ProgramData and APPDATA in a temp folder and OV_HOST_IN_SESSION unset.
  void check(const std::vector<Row>& rows,
             std::map<std::string, std::optional<std::string>> env = {}) const {
    env.try_emplace("ProgramData", (dir_.path() / "programdata").string());
    env.try_emplace("APPDATA", (dir_.path() / "appdata").string());
    env.try_emplace("OV_HOST_IN_SESSION", std::nullopt);
    env.try_emplace("OV_LOG", std::nullopt);
    for (const Row& row : rows) {
      const Outcome got = run_program(program_, row.args, env);
      const std::string where =
          describe(row.args) + "\n--- stdout:\n" + got.out + "--- stderr:\n" + got.err;
      EXPECT_EQ(got.code, row.code) << where;
      for (const auto& part : row.out_has) {
        EXPECT_NE(got.out.find(part), std::string::npos) << "stdout lacks: " << part << "\n"
                                                         << where;
      }
      for (const auto& part : row.err_has) {
        EXPECT_NE(got.err.find(part), std::string::npos) << "stderr lacks: " << part << "\n"
                                                         << where;
      }
      if (row.out_empty) {
        EXPECT_EQ(got.out, "") << where;
      }
      if (row.err_empty) {
        EXPECT_EQ(got.err, "") << where;
      }
    }
  }

  std::string path_in_temp(const std::string& name) const { return (dir_.path() / name).string(); }

  std::string program_ = OV_OVALINK_PATH;
  ov::testsupport::TempDir dir_;
};

const std::string kHelp(ov::gui::role_help_text());
const std::string kUsageError = "\n\nFor more information, try '--help'.\n";

TEST_F(CliTableTest, RoleWords) {
  check(
      {
          // No word, or "gui" whatever follows it, starts the desktop application, which
          // without a display cannot build its shell: exit 101.
          {{}, 101, {}, {"ovalink GUI 运行失败"}, true, false},
          {{"gui"}, 101, {}, {"ovalink GUI 运行失败"}, true, false},
          {{"gui", "--bogus", "host"}, 101, {}, {"ovalink GUI 运行失败"}, true, false},
          // The gateway role's own parser answers for it.
          {{"gateway", "--help"}, 0, {"Vantorra 中继", "--token-pass"}, {}, false, true},
          {{"gateway", "--bogus"}, 2, {}, {"error:"}, true, false},
      },
      {{"DISPLAY", std::nullopt},
       {"WAYLAND_DISPLAY", std::nullopt},
       {"LOCALAPPDATA", (dir_.path() / "local").string()}});
}

TEST_F(CliTableTest, TheGuiRoleFindsItsModuleBesideTheProgramOrSaysWhy) {
  // The program alone in a folder of its own, then beside a file that is no module.
  const std::filesystem::path alone = dir_.path() / "alone";
  std::filesystem::create_directories(alone);
  const std::filesystem::path program = alone / "ovalink";
  std::filesystem::copy_file(program_, program);
  const std::string module = (alone / "ovalink-desktop.so").string();
  const ov::testsupport::Env env = {{"DISPLAY", std::nullopt},
                                    {"LOCALAPPDATA", (dir_.path() / "local").string()}};

  const Outcome missing = run_program(program.string(), {"gui"}, env);
  EXPECT_EQ(missing.code, 101) << missing.err;
  EXPECT_EQ(missing.err,
            "ovalink GUI 运行失败：找不到图形界面模块 " + module + "（应与 ovalink 在同一目录）\n");
  EXPECT_EQ(missing.out, "");

  { std::ofstream(module) << "not a shared object\n"; }
  const Outcome unusable = run_program(program.string(), {}, env);
  EXPECT_EQ(unusable.code, 101) << unusable.err;
  EXPECT_TRUE(unusable.err.starts_with("ovalink GUI 运行失败：无法加载图形界面模块：" + module))
      << unusable.err;

  // The console roles need no module at all.
  const Outcome version = run_program(program.string(), {"version"}, {});
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, "Vantorra 0.2.0\n");

  // The real module beside the copy (as an install puts it) is found also through a link to
  // the program from elsewhere: the desktop application itself runs and finds no display.
  std::filesystem::copy_file(std::filesystem::path(program_).parent_path() / "ovalink-desktop.so",
                             module, std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path link = dir_.path() / "ovalink-link";
  std::filesystem::create_symlink(program, link);
  const Outcome found = run_program(link.string(), {"gui"}, env);
  EXPECT_EQ(found.code, 101) << found.err;
  EXPECT_NE(found.err.find("ovalink GUI 运行失败：无法打开图形显示（DISPLAY）"), std::string::npos)
      << found.err;
}

TEST_F(CliTableTest, TheConsoleRolesLoadNoDesktopLibrary) {
  // What the dynamic loader maps for the program before any role runs: the console roles get
  // exactly that; GTK, WebKit, the tray and libcurl come only with the desktop module.
  const Outcome traced = run_program(program_, {"version"}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  ASSERT_EQ(traced.code, 0) << traced.err;
  EXPECT_NE(traced.out.find("libc.so.6"), std::string::npos) << traced.out;
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                              "libsoup", "libayatana", "libcurl", "libturbojpeg"}) {
    EXPECT_EQ(traced.out.find(library), std::string::npos) << library << " in\n" << traced.out;
  }
}

TEST_F(CliTableTest, HelpVersionAndUnknownWordsExactly) {
  struct Exact {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string version = "Vantorra 0.2.0\n";
  const Exact rows[] = {
      {{"help"}, 0, kHelp, ""},
      {{"-h"}, 0, kHelp, ""},
      {{"--help", "extra"}, 0, kHelp, ""},
      {{"version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      // The match is case-sensitive; the error and the whole help go to standard error.
      {{"GUI"}, 2, "", "错误：未知角色「GUI」\n\n" + kHelp},
      {{"Host", "show"}, 2, "", "错误：未知角色「Host」\n\n" + kHelp},
      {{"HELP"}, 2, "", "错误：未知角色「HELP」\n\n" + kHelp},
      {{"--bogus"}, 2, "", "错误：未知角色「--bogus」\n\n" + kHelp},
      {{"\xFFrole"}, 2, "", "错误：未知角色「\xEF\xBF\xBDrole」\n\n" + kHelp},
  };
  for (const Exact& row : rows) {
    const Outcome got = run_program(program_, row.args, {});
    EXPECT_EQ(got.code, row.code) << describe(row.args);
    EXPECT_EQ(got.out, row.out) << describe(row.args);
    EXPECT_EQ(got.err, row.err) << describe(row.args);
  }
}

TEST_F(CliTableTest, HelpTextIsExact) {
  // Line 16 (another edition) and its empty line are left out on purpose.
  EXPECT_EQ(kHelp,
            "Vantorra —— Kolvex科技远程桌面（程序文件 ovalink，直接运行打开图形界面）\n"
            "\n"
            "日常用法：\n"
            "  ovalink     打开图形界面（启停被控、连接对方、开机自启均在界面内）\n"
            "\n"
            "门户拉起（环境变量自动连接，仅「被控窗口」；完整版亦可）：\n"
            "  OVALINK_AUTO_CONNECT=1\n"
            "  OVALINK_VIEWER_ONLY=1\n"
            "  OVALINK_DEVICE=设备ID\n"
            "  OVALINK_PASSWORD=访问码\n"
            "  OVALINK_ADDR=对方IP        （可选）\n"
            "  OVALINK_GATEWAY=网关       （中继时）\n"
            "  OVALINK_PATH=direct|gateway|auto\n"
            "  OVALINK_NAME=窗口标题      （可选）\n"
            "\n"
            "进阶（一般不必）：\n"
            "  ovalink host install [--gateway ADDR]   由界面「开机自启」自动调用\n"
            "  ovalink host uninstall\n"
            "  ovalink gateway | controller ...\n"
            "  ovalink help | version\n");
}

TEST_F(CliTableTest, HostCommandLine) {
  const std::string missing = path_in_temp("none/host.json");
  const std::string uninit = "未初始化：" + missing;
  check({
      // Help, on the command and on a subcommand: standard output, exit 0.
      {{"host", "--help"},
       0,
       {"Vantorra 被控端\n\nUsage: ovalink host [OPTIONS] [COMMAND]\n"},
       {},
       false,
       true},
      {{"host", "-h"},
       0,
       {"Usage: ovalink host [OPTIONS] [COMMAND]\n", "  passwd "},
       {},
       false,
       true},
      {{"host", "help"}, 0, {"Vantorra 被控端\n"}, {}, false, true},
      {{"host", "help", "passwd"},
       0,
       {"更换本机访问码（§6.8）", "Usage: ovalink host passwd"},
       {},
       false,
       true},
      {{"host", "passwd", "--help"},
       0,
       {"更换本机访问码（§6.8）", "指定新访问码"},
       {},
       false,
       true},
      // The program path stays first: "install" is the host's subcommand, not the program.
      {{"host", "install", "--help"},
       0,
       {"注册为系统服务 ov-host（开机自启；有 systemd 时写入 ov-host.service；需管理员权限）\n\n"
        "Usage: ovalink host install"},
       {},
       false,
       true},
      // Usage errors: standard error, exit 2, nothing of the host ran.
      {{"host", "--gateway", "10.0.0.5:42117", "--direct"},
       2,
       {},
       {"error: the argument '--gateway <GATEWAY>' cannot be used with '--direct'", kUsageError},
       true,
       false},
      {{"host", "--gateway", "gw.example:42117"},
       2,
       {},
       {"error: invalid value", kUsageError},
       true,
       false},
      {{"host", "--gateway", "10.0.0.5"}, 2, {}, {"error: invalid value"}, true, false},
      {{"host", "--listen-port", "65536"}, 2, {}, {"error: invalid value '65536'"}, true, false},
      {{"host", "--listen-port", "-1"}, 2, {}, {"error: a value is required"}, true, false},
      {{"host", "--token-pass", "a", "--legacy-shared-token", "b"},
       2,
       {},
       {"cannot be used multiple times"},
       true,
       false},
      {{"host", "--direct", "--direct"}, 2, {}, {"cannot be used multiple times"}, true, false},
      {{"host", "--direct=1"}, 2, {}, {"error: unexpected value '1' for '--direct'"}, true, false},
      {{"host", "--name"}, 2, {}, {"error: a value is required for '--name <NAME>'"}, true, false},
      {{"host", "hello"}, 2, {}, {"error: unrecognized subcommand 'hello'"}, true, false},
      {{"host", "install", "show"},
       2,
       {},
       {"error: unexpected argument 'show' found"},
       true,
       false},
      {{"host", "--bogus"}, 2, {}, {"Usage: ovalink host [OPTIONS] [COMMAND]"}, true, false},
      // Accepted command lines, run as `show` on an identity path that does not exist.
      {{"host", "show", "--config", missing}, 0, {uninit}, {}, false, true},
      {{"host", "--gateway", "[::1]:42117", "show", "--config", missing},
       0,
       {uninit},
       {},
       false,
       true},
      {{"host", "show", "--gateway=10.0.0.5:42117", "--config=" + missing},
       0,
       {uninit},
       {},
       false,
       true},
      {{"host", "--listen-port", "65535", "--device-id", "0", "--bitrate", "0", "show",
        "--listen-port-never-abbreviated"},
       2,
       {},
       {"unexpected argument '--listen-port-never-abbreviated'"},
       true,
       false},
      {{"host", "--listen-port", "0", "--device-id", "0", "--bitrate", "0", "show", "--config",
        missing},
       0,
       {uninit},
       {},
       false,
       true},
      {{"host", "--token-pass", "phrase", "show", "--config", missing},
       0,
       {uninit},
       {},
       false,
       true},
      // A role failure comes back as an error chain after "错误：", exit 1.
      {{"host", "show", "--config", dir_.path().string()}, 1, {}, {"错误："}, true, false},
  });
}

// A Linux user's help names the places this user's roles really use (none of the folder
// variables set, as usual here) and this system's words, not Windows ones.
TEST_F(CliTableTest, HelpNamesThisSystemsPlacesAndWords) {
  // Root's machine-wide folder and another user's data folder both point here, so the
  // answer is the same whoever runs the test.
  const std::string machine = path_in_temp("machine");
  const std::string config = path_in_temp("config");
  const ov::testsupport::Env env = {{"ProgramData", std::nullopt},
                                    {"APPDATA", std::nullopt},
                                    {"OV_MACHINE_STATE_ROOT", machine},
                                    {"XDG_DATA_HOME", machine},
                                    {"XDG_CONFIG_HOME", config}};
  const Outcome host = run_program(program_, {"host", "--help"}, env);
  ASSERT_EQ(host.code, 0) << host.err;
  EXPECT_NE(host.out.find("host.json 路径覆盖（默认 " + machine + "/ovalink/host.json；"),
            std::string::npos)
      << host.out;
  EXPECT_NE(host.out.find("注册为系统服务 ov-host"), std::string::npos) << host.out;
  EXPECT_NE(host.out.find("删除系统服务 ov-host"), std::string::npos) << host.out;
  EXPECT_NE(host.out.find("systemd"), std::string::npos) << host.out;
  const Outcome controller = run_program(program_, {"controller", "--help"}, env);
  ASSERT_EQ(controller.code, 0) << controller.err;
  EXPECT_NE(
      controller.out.find("免密会话文件路径（缺省 " + config + "/ov-controller/sessions.json）"),
      std::string::npos)
      << controller.out;
  for (const Outcome* help : {&host, &controller}) {
    for (const char* windows_word : {"%ProgramData%", "%APPDATA%", "Windows", "SCM", "\\"}) {
      EXPECT_EQ(help->out.find(windows_word), std::string::npos) << windows_word << "\n"
                                                                 << help->out;
    }
  }
}

TEST_F(CliTableTest, HostWithoutConsoleMarkerChangesNothing) {
  const std::string missing = path_in_temp("none/host.json");
  // The in-session marker counts when present, even empty; on Linux there is no console to
  // attach either way, so the output is the same.
  for (const std::string value : {"", "1"}) {
    check({{{"host", "show", "--config", missing}, 0, {"未初始化：" + missing}, {}, false, true},
           {{"host", "--help"}, 0, {"Vantorra 被控端\n"}, {}, false, true}},
          {{"OV_HOST_IN_SESSION", value}});
  }
}

TEST_F(CliTableTest, ControllerCommandLine) {
  const std::string loopback_closed = "127.0.0.1:1";
  check({
      // Alone, the role word shows the controller's help (exit 0).
      {{"controller"},
       0,
       {"Vantorra 主控端\n\nUsage: ovalink controller [OPTIONS] <COMMAND>\n", "  login ",
        "  stream-auto ", "--discovery-port <DISCOVERY_PORT>"},
       {},
       false,
       true},
      {{"controller", "--help"}, 0, {"Vantorra 主控端\n"}, {}, false, true},
      {{"controller", "help", "hold"},
       0,
       {"配合 `ovalink host passwd` 验证旧活动会话 ≤3s 断开且收到 0x2A。",
        "Usage: ovalink controller hold [OPTIONS] --addr <ADDR> --device <DEVICE>"},
       {},
       false,
       true},
      {{"controller", "connect", "--help"},
       0,
       {"[default: hello from controller]"},
       {},
       false,
       true},
      // The subcommand is passed on unchanged: its own usage line shows in the error.
      {{"controller", "list", "--bogus"},
       2,
       {},
       {"error: unexpected argument '--bogus' found\n\nUsage: ovalink controller list"},
       true,
       false},
      {{"controller", "--gateway", "127.0.0.1:42117"},
       2,
       {},
       {"error: 'ovalink controller' requires a subcommand but one was not provided"},
       true,
       false},
      // The controller's own options are taken after the subcommand too.
      {{"controller", "connect", "--device", "1", "--gateway", "127.0.0.1:42117"},
       1,
       {"连接设备 1（网关桥接）"},
       {"错误："},
       false,
       false},
      {{"controller", "connect"},
       2,
       {},
       {"the following required arguments were not provided:\n  --device <DEVICE>"},
       true,
       false},
      {{"controller", "stream", "--device", "1", "--fps", "256"},
       2,
       {},
       {"error: invalid value '256' for '--fps <FPS>'"},
       true,
       false},
      {{"controller", "stream", "--device", "4294967296"},
       2,
       {},
       {"error: invalid value"},
       true,
       false},
      {{"controller", "--discovery-port", "65536", "list"},
       2,
       {},
       {"error: invalid value"},
       true,
       false},
      {{"controller", "hold", "--device", "1"}, 2, {}, {"--addr <ADDR>"}, true, false},
      {{"controller", "connect-direct", "--device", "1", "--addr", "localhost:43120"},
       2,
       {},
       {"error: invalid value 'localhost:43120'"},
       true,
       false},
      {{"controller", "login", "--user", "ann"}, 2, {}, {"--password <PASSWORD>"}, true, false},
      {{"controller", "--password", "pw", "login", "--user", "ann"},
       2,
       {},
       {"--password <PASSWORD>"},
       true,
       false},
      {{"controller", "--no-session", "--no-session", "list"},
       2,
       {},
       {"cannot be used multiple times"},
       true,
       false},
      {{"controller", "lists"}, 2, {}, {"error: unrecognized subcommand 'lists'"}, true, false},
      // Accepted, then the subcommand fails at once (a closed loopback port, or a subcommand
      // whose machinery arrives later): the error chain after "错误：", exit 1.
      {{"controller", "--password", "abcDEF234567", "--no-session", "connect-direct", "--addr",
        loopback_closed, "--device", "1"},
       1,
       {},
       {"错误："},
       false,
       false},
      {{"controller", "--no-session", "hold", "--addr", loopback_closed, "--device", "1", "--secs",
        "1"},
       1,
       {},
       {"错误："},
       false,
       false},
      {{"controller", "stream", "--device", "1", "--fps", "0"}, 1, {}, {"错误："}, false, false},
  });
}

// Every usage line names the command as a user types it: the program, the role word, the
// subcommand. Each role's subcommands come from its own definition, so a new one is checked
// too, through the role's own parser: its help and a usage error. The real program shows the
// same for one subcommand of each role, on the streams and with the exit codes of each.
TEST_F(CliTableTest, EveryUsageLineNamesTheRoleAndTheSubcommandAsTyped) {
  using Parse = std::function<std::optional<ov::cli::ParseStop>(const std::vector<std::string>&)>;
  const auto stop_of = [](auto parsed) -> std::optional<ov::cli::ParseStop> {
    if (parsed) return std::nullopt;
    return parsed.error();
  };
  struct Role {
    std::string word;
    ov::cli::Command command;
    Parse parse;
  };
  const Role roles[] = {
      {"host", ov::host::build_host_command(),
       [&](const auto& args) { return stop_of(ov::host::parse_host_args(args)); }},
      {"gateway", ov::gateway::build_gateway_command(),
       [&](const auto& args) { return stop_of(ov::gateway::parse_gateway_args(args)); }},
      {"controller", ov::controller::build_controller_command(),
       [&](const auto& args) { return stop_of(ov::controller::parse_controller_args(args)); }},
  };
  std::vector<Row> rows;
  for (const auto& role : roles) {
    const std::string typed = "Usage: ovalink " + role.word + " ";
    ASSERT_FALSE(role.command.subcommands().empty()) << role.word;
    for (const auto& sub : role.command.subcommands()) {
      const std::string line = typed + sub.name();
      const auto help = role.parse({program_, sub.name(), "--help"});
      ASSERT_TRUE(help.has_value()) << line;
      EXPECT_EQ(help->exit_code(), 0) << line;
      EXPECT_NE(help->text.find("\n" + line), std::string::npos) << help->text;
      const auto error = role.parse({program_, sub.name(), "--no-such-option"});
      ASSERT_TRUE(error.has_value()) << line;
      EXPECT_EQ(error->exit_code(), 2) << line;
      EXPECT_NE(error->text.find("\n\n" + line), std::string::npos) << error->text;
    }
    const auto& last = role.command.subcommands().back().name();
    rows.push_back({{role.word, "--help"}, 0, {"\n" + typed + "["}, {}, false, true});
    rows.push_back({{role.word, last, "--help"}, 0, {"\n" + typed + last}, {}, false, true});
    rows.push_back(
        {{role.word, last, "--no-such-option"}, 2, {}, {"\n\n" + typed + last}, true, false});
  }
  check(rows);
}

TEST_F(CliTableTest, UsageNamesTheProgramByItsFileName) {
  const std::filesystem::path renamed = std::filesystem::path(path_in_temp("ov-renamed"));
  std::filesystem::create_symlink(program_, renamed);
  const Outcome got = run_program(renamed.string(), {"controller", "--bogus", "list"}, {});
  EXPECT_EQ(got.code, 2);
  EXPECT_NE(got.err.find("Usage: ov-renamed controller [OPTIONS] <COMMAND>"), std::string::npos)
      << got.err;
  const Outcome help = run_program(renamed.string(), {"host", "--help"}, {});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: ov-renamed host [OPTIONS] [COMMAND]"), std::string::npos)
      << help.out;
}

}  // namespace
