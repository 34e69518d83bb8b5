/*
 * Drives parse() over whole command lines against a test command and checks what comes back: a
 * Matches tree on success, or a ParseStop whose kind, exit code and text carry help or a usage
 * error. run() puts a program path in front of the items, because parse() treats the first item as
 * the program and prints only its file name. joined() brackets each item so that failure output
 * shows empty or spaced items. The tables cover accepted lines, defaults, aliases, shadowing of
 * globals, value rules, usage errors and help requests.
 */
#include "cli/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::cli {
namespace {

/// A rule of the tool's own: capital letters only.
std::optional<std::string> capitals_only(std::string_view value) {
  // An empty value also passes, because find_first_not_of finds nothing in it.
  if (value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string("capital letters only");
}

/// A command with every feature the roles use: globals, an alias, a conflict, defaults,
/// required options, a value rule and subcommands with options of their own.
Command test_command() {
  // gateway and direct conflict in both directions. Global options are accepted after a subcommand
  // as well; config is not global, so it is refused there.
  Command command("tool");
  command.about("A tool")
      .arg(Arg::value("gateway", "GATEWAY", ValueKind::SocketAddress)
               .conflicts_with("direct")
               .global())
      .arg(Arg::flag("direct").conflicts_with("gateway").global())
      .arg(Arg::value("name", "NAME").global())
      .arg(Arg::value("token", "TOKEN").hidden_alias("token-pass").global())
      .arg(Arg::value("port", "PORT", ValueKind::U16).default_value("43120").global())
      .arg(Arg::value("config", "CONFIG", ValueKind::Path))
      .arg(Arg::value("password", "PASSWORD").global());
  // show has no options of its own, so only the globals reach it.
  Command show("show");
  show.about("Show it");
  Command passwd("passwd");
  // passwd declares its own password option under the same name as the root's global one, which
  // the shadowing test relies on.
  passwd.about("Change it").arg(Arg::value("password", "PASSWORD"));
  Command hold("hold");
  hold.about("Hold it")
      .arg(Arg::value("addr", "ADDR", ValueKind::SocketAddress).required())
      .arg(Arg::value("secs", "SECS", ValueKind::U64).default_value("25"))
      .arg(Arg::value("tag", "TAG").rule(capitals_only));
  command.subcommand(std::move(show)).subcommand(std::move(passwd)).subcommand(std::move(hold));
  return command;
}

std::expected<Matches, ParseStop> run(const Command& command, std::vector<std::string> items) {
  // parse() reads the first item as the program, and this path makes the usage lines show
  // 'ovalink'.
  items.insert(items.begin(), "/opt/bin/ovalink");
  return parse(command, items);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "[" + item + "]";
  return out;
}

TEST(ParseTest, AcceptedCommandLines) {
  struct Row {
    std::vector<std::string> items;
    std::string subcommand;
    std::string name;  // value of --name, "-" when absent
    std::string port;  // value of --port (given or default)
    bool direct;
  };
  // A value may be attached with '=', even an empty one or one starting with '-'. A separated
  // value is taken as it stands, even when it contains '='.
  const Row rows[] = {
      {{}, "", "-", "43120", false},
      {{"--name", "pc"}, "", "pc", "43120", false},
      {{"--name=pc"}, "", "pc", "43120", false},
      {{"--name=-dash"}, "", "-dash", "43120", false},  // an attached value may start with '-'
      {{"--name="}, "", "", "43120", false},
      {{"--name", "a=b"}, "", "a=b", "43120", false},
      {{"--port", "0"}, "", "-", "0", false},
      {{"--port=65535"}, "", "-", "65535", false},
      {{"--direct", "show"}, "show", "-", "43120", true},
      {{"show", "--direct"}, "show", "-", "43120", true},  // global after the subcommand
      {{"show", "--port", "7", "--name", "x"}, "show", "x", "7", false},
      {{"hold", "--addr", "[::1]:43120"}, "hold", "-", "43120", false},
  };
  const Command command = test_command();
  for (const auto& row : rows) {
    auto matches = run(command, row.items);
    // On failure, the stop's text is printed to show why the line was refused.
    ASSERT_TRUE(matches) << joined(row.items) << "\n" << matches.error().text;
    EXPECT_EQ(matches->subcommand_name(), row.subcommand) << joined(row.items);
    EXPECT_EQ(matches->text("name").value_or("-"), row.name) << joined(row.items);
    EXPECT_EQ(matches->text("port"), row.port) << joined(row.items);
    EXPECT_EQ(matches->contains("direct"), row.direct) << joined(row.items);
    // Subcommand matches exist exactly when a subcommand was named.
    EXPECT_EQ(matches->subcommand_matches() != nullptr, !row.subcommand.empty());
  }
}

TEST(ParseTest, DefaultsAreValuesButNotGiven) {
  const Command command = test_command();
  auto matches = run(command, {"hold", "--addr", "127.0.0.1:1"});
  ASSERT_TRUE(matches);
  // A default fills in the value but contains() stays false, so a caller can tell a given option
  // from a defaulted one. The subcommand gets its own defaults too.
  EXPECT_FALSE(matches->contains("port"));
  EXPECT_EQ(matches->number("port"), 43120u);
  EXPECT_FALSE(matches->text("name"));
  const Matches* hold = matches->subcommand_matches();
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(hold->number("secs"), 25u);
  EXPECT_TRUE(hold->contains("addr"));
}

TEST(ParseTest, AliasFillsItsOption) {
  const Command command = test_command();
  // The hidden alias stores its value under the option's own name.
  auto matches = run(command, {"--token-pass", "phrase"});
  ASSERT_TRUE(matches);
  EXPECT_TRUE(matches->contains("token"));
  EXPECT_EQ(matches->text("token"), "phrase");
}

TEST(ParseTest, SubcommandOwnOptionShadowsGlobalOne) {
  const Command command = test_command();
  // The first password goes to the root's global option. After 'passwd', the subcommand's own
  // option takes that name, so its value lands in the subcommand matches.
  auto matches = run(command, {"--password", "run", "passwd", "--password", "new"});
  ASSERT_TRUE(matches) << matches.error().text;
  EXPECT_EQ(matches->text("password"), "run");
  ASSERT_NE(matches->subcommand_matches(), nullptr);
  EXPECT_EQ(matches->subcommand_matches()->text("password"), "new");

  matches = run(command, {"passwd", "--password", "new"});
  ASSERT_TRUE(matches);
  // With no root value, the global stays empty: the subcommand's value never reaches it.
  EXPECT_FALSE(matches->text("password"));
  EXPECT_EQ(matches->subcommand_matches()->text("password"), "new");
}

TEST(ParseTest, ValueThatPassesItsRuleIsKeptAsGiven) {
  auto matches = run(test_command(), {"hold", "--addr", "1.2.3.4:5", "--tag", "ABC"});
  ASSERT_TRUE(matches) << matches.error().text;
  EXPECT_EQ(matches->subcommand_matches()->text("tag"), "ABC");
}

TEST(ParseTest, PathValuesKeepNonUtf8Bytes) {
  const Command command = test_command();
  // The Path kind skips the UTF-8 check, so the 0xFF byte is kept raw.
  auto matches = run(command, {"--config", "/tmp/\xFF.json"});
  ASSERT_TRUE(matches);
  EXPECT_EQ(matches->text("config"), "/tmp/\xFF.json");
}

TEST(ParseTest, UsageErrors) {
  struct Row {
    std::vector<std::string> items;
    std::string message;  // the "error: ..." line
  };
  // Each row gives the first line of the error text. Options match only by their full name, and a
  // lone '-' or '--' is not taken as a separator. A flag given twice, even across the subcommand,
  // counts as repeated, and so does an option used together with its alias. A value that looks
  // like an option is treated as missing unless it is attached with '='. Invalid UTF-8 is shown as
  // U+FFFD in the message.
  const Row rows[] = {
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"--bogus=1"}, "error: unexpected argument '--bogus' found"},
      {{"--nam", "x"}, "error: unexpected argument '--nam' found"},  // no abbreviations
      {{"-n"}, "error: unexpected argument '-n' found"},
      {{"-"}, "error: unexpected argument '-' found"},
      {{"--"}, "error: unexpected argument '--' found"},
      {{"stray"}, "error: unrecognized subcommand 'stray'"},
      {{"show", "stray"}, "error: unexpected argument 'stray' found"},
      {{"show", "hold"}, "error: unexpected argument 'hold' found"},
      {{"--direct", "--direct"}, "error: the argument '--direct' cannot be used multiple times"},
      {{"--direct", "show", "--direct"},
       "error: the argument '--direct' cannot be used multiple times"},
      {{"--token", "a", "--token-pass", "b"},
       "error: the argument '--token <TOKEN>' cannot be used multiple times"},
      {{"--direct=1"}, "error: unexpected value '1' for '--direct' found; no more were expected"},
      {{"--direct="}, "error: unexpected value '' for '--direct' found; no more were expected"},
      {{"--name"}, "error: a value is required for '--name <NAME>' but none was supplied"},
      {{"--name", "--direct"},
       "error: a value is required for '--name <NAME>' but none was supplied"},
      {{"--port", "-1"}, "error: a value is required for '--port <PORT>' but none was supplied"},
      {{"--port=-1"}, "error: invalid value '-1' for '--port <PORT>': not a decimal number"},
      {{"--port", "65536"},
       "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..65535"},
      {{"--gateway", "localhost:1"},
       "error: invalid value 'localhost:1' for '--gateway <GATEWAY>': not an IP address with a "
       "port (for example 127.0.0.1:42117)"},
      {{"--name", "\xFF"},
       "error: invalid value '\xEF\xBF\xBD' for '--name <NAME>': invalid UTF-8"},
      {{"--gateway", "1.2.3.4:5", "--direct"},
       "error: the argument '--gateway <GATEWAY>' cannot be used with '--direct'"},
      {{"--direct", "show", "--gateway", "1.2.3.4:5"},
       "error: the argument '--direct' cannot be used with '--gateway <GATEWAY>'"},
      {{"show", "--config", "x"}, "error: unexpected argument '--config' found"},  // not global
      {{"--addr", "1.2.3.4:5", "hold"}, "error: unexpected argument '--addr' found"},
      {{"hold"}, "error: the following required arguments were not provided:\n  --addr <ADDR>"},
      {{"hold", "--addr", "1.2.3.4:5", "--tag", "abc"},
       "error: invalid value 'abc' for '--tag <TAG>': capital letters only"},
      // The kind's own check comes first.
      {{"hold", "--addr", "1.2.3.4:5", "--tag", "\xFF"},
       "error: invalid value '\xEF\xBF\xBD' for '--tag <TAG>': invalid UTF-8"},
      {{"help", "nope"}, "error: unrecognized subcommand 'nope'"},
      {{"help", "show", "hold"}, "error: unexpected argument 'hold' found"},
      {{"--help=1"}, "error: unexpected value '1' for '--help' found; no more were expected"},
  };
  const Command command = test_command();
  for (const auto& row : rows) {
    auto matches = run(command, row.items);
    ASSERT_FALSE(matches) << joined(row.items);
    // Every usage error stops with exit code 2. Its text is the error line, then the usage line,
    // then the --help hint.
    EXPECT_EQ(matches.error().kind, ParseStop::Kind::Error) << joined(row.items);
    EXPECT_EQ(matches.error().exit_code(), 2);
    EXPECT_TRUE(matches.error().text.starts_with(row.message + "\n\nUsage: ovalink"))
        << joined(row.items) << "\n"
        << matches.error().text;
    EXPECT_TRUE(matches.error().text.ends_with("\n\nFor more information, try '--help'.\n"))
        << joined(row.items);
  }
}

TEST(ParseTest, HelpRequests) {
  struct Row {
    std::vector<std::string> items;
    std::string first_line;  // the about text of the command whose help shows
  };
  // Help is requested by -h, --help or the help subcommand, at either level. It wins over earlier
  // values, later bogus items and a missing required option. 'help help' shows the help
  // subcommand's own page. Every help stop has exit code 0.
  const Row rows[] = {
      {{"-h"}, "A tool"},
      {{"--help"}, "A tool"},
      {{"help"}, "A tool"},
      {{"--name", "x", "--help"}, "A tool"},
      {{"--help", "--bogus"}, "A tool"},  // help wins when it comes first
      {{"show", "-h"}, "Show it"},
      {{"passwd", "--help"}, "Change it"},
      {{"help", "passwd"}, "Change it"},
      {{"hold", "--help"}, "Hold it"},  // before the required option is checked
      {{"help", "help"}, "Print this message or the help of the given subcommand(s)"},
  };
  const Command command = test_command();
  for (const auto& row : rows) {
    auto matches = run(command, row.items);
    ASSERT_FALSE(matches) << joined(row.items);
    EXPECT_EQ(matches.error().kind, ParseStop::Kind::Help) << joined(row.items);
    EXPECT_EQ(matches.error().exit_code(), 0);
    EXPECT_TRUE(matches.error().text.starts_with(row.first_line + "\n\nUsage: "))
        << joined(row.items) << "\n"
        << matches.error().text;
  }
}

TEST(ParseTest, RequiredSubcommandAndHelpOnEmpty) {
  Command command("ctl");
  // With arg_required_else_help, an empty command line produces the help page, reported as an
  // Error stop. subcommand_required rejects a line that has options but no subcommand.
  command.about("Ctl").subcommand_required().arg_required_else_help().arg(
      Arg::value("gateway", "GATEWAY", ValueKind::SocketAddress));
  command.subcommand(Command("list").about("List"));

  auto empty = run(command, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ParseStop::Kind::Error);
  EXPECT_TRUE(empty.error().text.starts_with("Ctl\n\nUsage: ovalink [OPTIONS] <COMMAND>\n"))
      << empty.error().text;

  auto no_sub = run(command, {"--gateway", "127.0.0.1:1"});
  ASSERT_FALSE(no_sub);
  EXPECT_EQ(no_sub.error().kind, ParseStop::Kind::Error);
  EXPECT_TRUE(no_sub.error().text.starts_with(
      "error: 'ovalink' requires a subcommand but one was not provided\n"
      "  [subcommands: list, help]\n"))
      << no_sub.error().text;

  // gateway is not global here, so it is unexpected after 'list'. The usage line for list has no
  // [OPTIONS], since no global option reaches it.
  auto late = run(command, {"list", "--gateway", "127.0.0.1:1"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(
      late.error().text.starts_with("error: unexpected argument '--gateway' found\n\n"
                                    "Usage: ovalink list\n"))
      << late.error().text;
}

TEST(ParseTest, ProgramNameIsTheFileNameOfTheFirstItem) {
  const Command command = test_command();
  // Only the file name of the first item appears in the usage line, not its directory.
  const std::vector<std::string> args = {"/somewhere/else/renamed-ovalink", "--bogus"};
  auto matches = parse(command, args);
  ASSERT_FALSE(matches);
  EXPECT_NE(matches.error().text.find("Usage: renamed-ovalink [OPTIONS] [COMMAND]"),
            std::string::npos)
      << matches.error().text;
}

// A command reached by a word after the program (a role) is named by both in every line the
// parser makes: help, subcommand help, errors at either level, the help subcommand's own.
TEST(ParseTest, TheInvocationWordFollowsTheProgramInEveryUsageLine) {
  // invoked_as adds a word after the program name, and the usage lines and the missing-subcommand
  // message name both.
  Command command = test_command();
  command.invoked_as("host");
  struct Row {
    std::vector<std::string> items;
    std::string shows;
  };
  const Row rows[] = {
      {{"--help"}, "A tool\n\nUsage: renamed host [OPTIONS] [COMMAND]\n"},
      {{"show", "--help"}, "\nUsage: renamed host show [OPTIONS]\n"},
      {{"help", "show"}, "\nUsage: renamed host show [OPTIONS]\n"},
      {{"help", "help"}, "\nUsage: renamed host help [COMMAND]\n"},
      {{"--bogus"}, "\n\nUsage: renamed host [OPTIONS] [COMMAND]\n"},
      {{"show", "--bogus"}, "\n\nUsage: renamed host show [OPTIONS]\n"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> items = row.items;
    // A different program path is used, so every expected text shows 'renamed host'.
    items.insert(items.begin(), "/opt/bin/renamed");
    auto matches = parse(command, items);
    ASSERT_FALSE(matches) << joined(row.items);
    EXPECT_NE(matches.error().text.find(row.shows), std::string::npos) << joined(row.items) << "\n"
                                                                       << matches.error().text;
  }
  // usage_error builds the same kind of stop for a caller's own conversion failure, and its usage
  // line carries the invocation word as well.
  const std::vector<std::string> args = {"ovalink"};
  EXPECT_TRUE(
      usage_error(command, args, "bad value")
          .text.starts_with("error: bad value\n\nUsage: ovalink host [OPTIONS] [COMMAND]\n"));

  Command ctl("ctl");
  ctl.invoked_as("controller").subcommand_required().arg(Arg::flag("quiet"));
  ctl.subcommand(Command("list"));
  // The missing-subcommand message quotes the program and the invocation word together.
  auto none = run(ctl, {"--quiet"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text.starts_with(
      "error: 'ovalink controller' requires a subcommand but one was not provided\n"))
      << none.error().text;
}

TEST(ParseTest, UsageErrorForCallersConversion) {
  const Command command = test_command();
  const std::vector<std::string> args = {"ovalink"};
  // A caller that rejects a value after parsing gets the same error layout, and the same exit code
  // 2, as a parse failure.
  const ParseStop stop = usage_error(command, args, "bad value");
  EXPECT_EQ(stop.exit_code(), 2);
  EXPECT_EQ(stop.text,
            "error: bad value\n\nUsage: ovalink [OPTIONS] [COMMAND]\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace ov::cli
