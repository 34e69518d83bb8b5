/*
 * Tests the firewall setup path: ensure_firewall_rules sends netsh commands through a
 * CommandRunner, run_netsh turns one command's output into success or error text, and
 * report_firewall_failure picks the log level and line for a failed rule. RecordingRunner stands
 * in for the real tool, so each test can check exact argument lists and the lines captured from
 * the "ov_host::firewall" logger.
 */
#include "platform/firewall.h"

#include <gtest/gtest.h>

#include "log/testing.h"

namespace ov::platform {
namespace {

using log::testing::Capture;
using Args = std::vector<std::string>;

/// Records every call and answers from a script: by default success.
class RecordingRunner final : public CommandRunner {
 public:
  // Each call is recorded first, so even a runner that cannot start still shows what was
  // attempted. Only a list whose third argument is "add" gets add_answer; every other command,
  // such as a delete, gets exit code 1 with a fixed standard-error text.
  [[nodiscard]] Result<CommandOutput> run(std::string_view program, const Args& args) override {
    calls.push_back(args);
    programs.emplace_back(program);
    if (cannot_start) return std::unexpected(Error("No such file or directory (os error 2)"));
    const bool is_add = args.size() > 2 && args[2] == "add";
    return is_add ? add_answer : CommandOutput{1, {}, "没有与指定标准相匹配的规则。"};
  }
  std::vector<Args> calls;
  std::vector<std::string> programs;
  // Exit code 0 with standard output and an empty standard error, which run_netsh treats as
  // success.
  CommandOutput add_answer{0, "确定。", {}};
  bool cannot_start = false;
};

Args delete_args(const std::string& name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + name};
}

TEST(FirewallTest, EachRuleIsDeletedThenAddedWithTheFullArgumentList) {
  Capture capture("ov_host::firewall");
  RecordingRunner runner;
  ensure_firewall_rules(43120, 43121, runner, std::filesystem::path("/opt/ova link/ovalink"));
  const std::vector<Args> expected = {
      delete_args("ovalink TCP direct"),
      {"advfirewall", "firewall", "add", "rule", "name=ovalink TCP direct", "dir=in",
       "action=allow", "protocol=TCP", "localport=43120", "profile=any", "enable=yes"},
      delete_args("ovalink UDP discovery"),
      {"advfirewall", "firewall", "add", "rule", "name=ovalink UDP discovery", "dir=in",
       "action=allow", "protocol=UDP", "localport=43121", "profile=any", "enable=yes"},
      delete_args("ovalink host program"),
      {"advfirewall", "firewall", "add", "rule", "name=ovalink host program", "dir=in",
       "action=allow", "program=/opt/ova link/ovalink", "profile=any", "enable=yes"},
  };
  // For each rule, its delete comes right before its add, and the rules go TCP, UDP, then program.
  EXPECT_EQ(runner.calls, expected);
  for (const auto& program : runner.programs) EXPECT_EQ(program, "netsh");
  // There is one line per rule added and none for the deletes, even though every delete here
  // answered with exit code 1.
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                 "防火墙已放行 TCP/43120（ovalink TCP direct）",
                                 "防火墙已放行 UDP/43121（ovalink UDP discovery）",
                                 "防火墙已放行程序入站：/opt/ova link/ovalink",
                             }));
}

TEST(FirewallTest, PortZeroAndUnknownPathLeaveTheirRulesOut) {
  struct Row {
    std::uint16_t tcp, udp;
    bool exe;
    std::vector<std::string> names;  // rule names touched, in order
  };
  // A port of 0 leaves its rule out entirely, neither deleted nor added; no executable path leaves
  // out the program rule.
  const Row rows[] = {
      {0, 43121, true, {"ovalink UDP discovery", "ovalink host program"}},
      {0, 0, true, {"ovalink host program"}},
      {43120, 43121, false, {"ovalink TCP direct", "ovalink UDP discovery"}},
  };
  for (const Row& row : rows) {
    Capture capture("ov_host::firewall");
    RecordingRunner runner;
    std::optional<std::filesystem::path> exe;
    if (row.exe) exe = "/usr/bin/ovalink";
    ensure_firewall_rules(row.tcp, row.udp, runner, exe);
    std::vector<std::string> names;
    // Calls come in delete/add pairs, so each even index is a delete whose fifth argument is
    // "name=<rule>". substr(5) drops the five characters of "name=", turning "name=X" into "X".
    for (std::size_t i = 0; i < runner.calls.size(); i += 2)
      names.push_back(runner.calls[i][4].substr(5));
    EXPECT_EQ(names, row.names) << row.tcp << "/" << row.udp << " exe=" << row.exe;
    EXPECT_EQ(capture.texts().size(), row.names.size()) << "no line for a rule left out";
  }
}

// No firewall tool runs here, for root as for anyone: each rule's line says so, and never
// blames missing administrator rights.
TEST(FirewallTest, DefaultRunnerReportsEveryRuleAsSkippedForWhatItIs) {
  Capture capture("ov_host::firewall");
  ensure_firewall_rules(43120, 43121, default_command_runner(),
                        std::filesystem::path("/usr/bin/ovalink"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, spdlog::level::info) << record.text;
    EXPECT_EQ(record.text.find("管理员"), std::string::npos) << record.text;
  }
  const std::string why =
      "已跳过：本系统的防火墙不由本程序设置；若启用了防火墙（如 ufw），请自行放行";
  EXPECT_EQ(records[0].text, "防火墙放行 TCP/43120" + why);
  EXPECT_EQ(records[1].text, "防火墙放行 UDP/43121" + why);
  EXPECT_EQ(records[2].text, "防火墙程序规则" + why);
}

TEST(FirewallTest, RunNetshTakesStandardErrorElseStandardOutputTrimmed) {
  struct Row {
    CommandOutput output;
    std::optional<std::string> error;  // none: success
  };
  // Exit code 0 succeeds whatever standard error holds. A nonzero exit takes trimmed standard
  // error, falls back to trimmed standard output when standard error is only blanks, and gives
  // empty text when both are empty. Each invalid UTF-8 piece becomes U+FFFD (bytes EF BF BD).
  const Row rows[] = {
      {{0, "确定。", "ignored"}, std::nullopt},
      {{1, "out", "  拒绝访问。\r\n"}, "拒绝访问。"},
      {{1, "\n 只有输出 \n", " \t"}, "只有输出"},
      {{5, "", ""}, ""},
      {{1, "", "bad \xff byte"}, "bad \xEF\xBF\xBD byte"},
      // A surrogate's three bytes are three maximal invalid subparts: three replacements.
      {{1, "", "s\xED\xA0\x80"}, "s\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    RecordingRunner runner;
    runner.add_answer = row.output;
    auto result = run_netsh(runner, {"advfirewall", "firewall", "add"});
    ASSERT_EQ(result.has_value(), !row.error) << row.output.standard_error;
    if (row.error) {
      EXPECT_EQ(result.error().display(), *row.error);
    }
  }
}

TEST(FirewallTest, FailuresAreSkippedOrWarnedByTheirWords) {
  struct Row {
    std::string text;
    spdlog::level::level_enum level;
    std::string line;
  };
  // The three texts that ask for elevation, ask for administrator rights or report access denied
  // in the system's own wording become an info-level skip. The English "Access is denied." is not
  // matched, so it stays a warning carrying the tool's text.
  const Row rows[] = {
      {"请求的操作需要提升(作为管理员运行)。", spdlog::level::info,
       "防火墙放行 TCP/43120已跳过：当前不是管理员，直连一般仍可用"},
      {"需要管理员权限", spdlog::level::info,
       "防火墙放行 TCP/43120已跳过：当前不是管理员，直连一般仍可用"},
      {"拒绝访问。", spdlog::level::info,
       "防火墙放行 TCP/43120已跳过：当前不是管理员，直连一般仍可用"},
      {"Access is denied.", spdlog::level::warn,
       "防火墙放行 TCP/43120失败（可忽略）：Access is denied."},
  };
  for (const Row& row : rows) {
    Capture capture("ov_host::firewall");
    report_firewall_failure("防火墙放行 TCP/43120", Error(row.text));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << row.text;
    EXPECT_EQ(records[0].level, row.level) << row.text;
    EXPECT_EQ(records[0].text, row.line);
  }
}

TEST(FirewallTest, ToolThatCannotStartWarnsPerRule) {
  Capture capture("ov_host::firewall");
  RecordingRunner runner;
  runner.cannot_start = true;
  // UDP port 0 leaves that rule out, so two rules are attempted. A tool that cannot start gives
  // each of them its own warning instead of stopping after the first.
  ensure_firewall_rules(43120, 0, runner, std::filesystem::path("/usr/bin/ovalink"));
  EXPECT_EQ(capture.texts(),
            (std::vector<std::string>{
                "防火墙放行 TCP/43120失败（可忽略）：No such file or directory (os error 2)",
                "防火墙程序规则失败（可忽略）：No such file or directory (os error 2)"}));
}

TEST(FirewallTest, ExecutablePathIsFound) {
  auto path = current_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  // This is the test binary's own file name, so the path found is that of the running process.
  EXPECT_EQ(path->filename(), "ov_platform_tests");
}

}  // namespace
}  // namespace ov::platform
