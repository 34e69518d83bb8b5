/*
 * Renders the help, usage and error texts from a HelpContext: visible_args gathers the options a
 * level shows, render_usage builds one line from them, render_help adds the subcommand and option
 * tables through append_rows, and render_error wraps a message around the usage line.
 */
#include "cli/help.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "cli/pad.h"

namespace ov::cli {
namespace {

constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpFlagText = "Print help";

/// The options a command shows and accepts: its own, then (for a subcommand) the
/// top-level global ones that it does not shadow by name.
std::vector<const Arg*> visible_args(const HelpContext& context) {
  std::vector<const Arg*> out;
  for (const Arg& arg : context.current().args()) out.push_back(&arg);
  if (context.sub != nullptr) {
    // A global is added only when the subcommand has no option answering to its name, so a
    // subcommand's own option hides the top-level one.
    for (const Arg& arg : context.top->args()) {
      if (arg.is_global() && context.sub->find_arg(arg.name()) == nullptr) out.push_back(&arg);
    }
  }
  return out;
}

/// Two columns, the left one padded (by characters) to the widest entry plus two spaces.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  // The width is the widest left cell in characters; cells of 8 and 12 characters put every right
  // column at character 14.
  for (const auto& [left, right] : rows) width = std::max(width, char_count(left));
  for (const auto& [left, right] : rows) {
    // A row with no right text is written unpadded, so no trailing spaces appear.
    if (right.empty()) {
      out += left;
    } else {
      out += align_left(left, width + 2);
      out += right;
    }
    out += '\n';
  }
}

}  // namespace

std::string render_usage(const HelpContext& context) {
  const Command& command = context.current();
  std::string out = context.program;
  if (context.sub != nullptr) out += " " + context.sub->name();
  bool optional_args = false;
  std::string required;
  for (const Arg* arg : visible_args(context)) {
    // Required options are spelled out in order, while all optional ones collapse into a single
    // "[OPTIONS]" placed before them.
    if (arg->is_required()) {
      required += " " + arg->display();
    } else {
      optional_args = true;
    }
  }
  if (optional_args) out += " [OPTIONS]";
  out += required;
  if (!command.subcommands().empty()) {
    out += command.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  }
  return out;
}

std::string render_help(const HelpContext& context) {
  const Command& command = context.current();
  std::string out;
  if (!command.about_text().empty()) out += command.about_text() + "\n\n";
  out += "Usage: " + render_usage(context) + "\n";

  if (!command.subcommands().empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command& sub : command.subcommands()) {
      rows.emplace_back("  " + sub.name(), sub.about_text());
    }
    // The generated help subcommand always ends the list, matching the one the parser accepts.
    rows.emplace_back("  help", std::string(kHelpCommandAbout));
    out += "\nCommands:\n";
    append_rows(out, rows);
  }

  std::vector<std::pair<std::string, std::string>> rows;
  for (const Arg* arg : visible_args(context)) {
    std::string text = arg->help_text();
    // Help "Port" with default "80" becomes "Port [default: 80]"; with no help text it is just
    // "[default: 80]".
    if (arg->default_text()) {
      if (!text.empty()) text += ' ';
      text += "[default: " + *arg->default_text() + "]";
    }
    rows.emplace_back("      " + arg->display(), std::move(text));
  }
  // -h/--help is appended last and never comes from args(), because the parser handles it itself.
  rows.emplace_back("  -h, --help", std::string(kHelpFlagText));
  out += "\nOptions:\n";
  append_rows(out, rows);
  return out;
}

std::string render_help_of_help(const HelpContext& context) {
  std::string out(kHelpCommandAbout);
  out += "\n\nUsage: " + context.program + " help [COMMAND]\n\nArguments:\n";
  append_rows(out, {{"  [COMMAND]", "The subcommand whose help to print"}});
  return out;
}

std::string render_error(const HelpContext& context, std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += "\n\nUsage: " + render_usage(context) + "\n\nFor more information, try '--help'.\n";
  return out;
}

}  // namespace ov::cli
