/*
 * Renders help, usage and error text for a sample command with subcommands, and compares whole
 * strings. The sample mixes global options, a hidden alias, required subcommand options and
 * defaults. HelpContext names the program, the root command and the subcommand being shown, which
 * is null for the top-level page.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <string>

namespace ov::cli {
namespace {

// The help texts are not ASCII, so the column padding is tested on characters rather than bytes.
Command sample() {
  Command command("sample");
  command.about("示例命令")
      .arg(Arg::value("gateway", "GATEWAY", ValueKind::SocketAddress)
               .help("网关地址")
               .default_value("127.0.0.1:42117")
               .global())
      .arg(Arg::value("legacy", "LEGACY").help("口令").hidden_alias("token-pass").global())
      .arg(Arg::flag("direct").help("直连").global())
      .arg(Arg::value("local", "LOCAL"));
  Command hold("hold");
  hold.about("保持")
      .arg(Arg::value("addr", "ADDR").help("地址").required())
      .arg(Arg::value("device", "DEVICE").required())
      .arg(Arg::value("secs", "SECS").default_value("25"));
  command.subcommand(std::move(hold)).subcommand(Command("list").about("列出"));
  return command;
}

TEST(HelpTest, TopLevelLayoutPadsByCharacters) {
  const Command command = sample();
  const HelpContext context{"ovalink", &command, nullptr};
  // The options column is as wide as its longest entry, '--gateway <GATEWAY>', and a default is
  // appended in brackets. The help subcommand and -h/--help appear even though sample() never
  // declares them.
  EXPECT_EQ(render_help(context),
            "示例命令\n"
            "\n"
            "Usage: ovalink [OPTIONS] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  hold  保持\n"
            "  list  列出\n"
            "  help  Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --gateway <GATEWAY>  网关地址 [default: 127.0.0.1:42117]\n"
            "      --legacy <LEGACY>    口令\n"
            "      --direct             直连\n"
            "      --local <LOCAL>\n"
            "  -h, --help               Print help\n");
}

TEST(HelpTest, SubcommandShowsOwnAndGlobalOptions) {
  const Command command = sample();
  const HelpContext context{"ovalink", &command, command.find_subcommand("hold")};
  // The subcommand's required options are spelled out after [OPTIONS]. In the list below, the
  // global options follow the subcommand's own ones.
  EXPECT_EQ(render_usage(context), "ovalink hold [OPTIONS] --addr <ADDR> --device <DEVICE>");
  EXPECT_EQ(render_help(context),
            "保持\n"
            "\n"
            "Usage: ovalink hold [OPTIONS] --addr <ADDR> --device <DEVICE>\n"
            "\n"
            "Options:\n"
            "      --addr <ADDR>        地址\n"
            "      --device <DEVICE>\n"
            "      --secs <SECS>        [default: 25]\n"
            "      --gateway <GATEWAY>  网关地址 [default: 127.0.0.1:42117]\n"
            "      --legacy <LEGACY>    口令\n"
            "      --direct             直连\n"
            "  -h, --help               Print help\n");
}

TEST(HelpTest, HiddenAliasNeverShows) {
  const Command command = sample();
  // Checks both the top-level page, given by the null subcommand, and the hold page.
  for (const Command* sub :
       {static_cast<const Command*>(nullptr), command.find_subcommand("hold")}) {
    const HelpContext context{"ovalink", &command, sub};
    EXPECT_EQ(render_help(context).find("token-pass"), std::string::npos);
  }
}

TEST(HelpTest, ErrorFormat) {
  const Command command = sample();
  const HelpContext context{"ovalink", &command, command.find_subcommand("list")};
  // An error is the message, then the usage line of the command in context, then a pointer to
  // --help, with blank lines between them.
  EXPECT_EQ(render_error(context, "something is wrong"),
            "error: something is wrong\n"
            "\n"
            "Usage: ovalink list [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace ov::cli
