#pragma once
// The texts the parser generates: help, usage lines and error reports. Columns are
// padded by characters, so Chinese help texts line up the same way as English ones.

#include <string>
#include <string_view>

#include "cli/command.h"

namespace ov::cli {

/// Where a command sits: how the program is named (its file name, then the top-level
/// command's invocation word if it has one), the top-level command and, for a subcommand,
/// the subcommand itself.
struct HelpContext {
  std::string program;
  const Command* top = nullptr;
  const Command* sub = nullptr;  ///< nullptr for the top-level command

  const Command& current() const { return sub != nullptr ? *sub : *top; }
};

/// "ovalink [OPTIONS] <COMMAND>", "ovalink hold [OPTIONS] --addr <ADDR> ...".
std::string render_usage(const HelpContext& context);

/// The full help: about text, usage line, subcommands, options with defaults. A
/// subcommand's help also lists the top-level options accepted after it (global ones
/// that it does not shadow). Hidden aliases never show. Ends with a line end.
std::string render_help(const HelpContext& context);

/// The help of the generated "help" subcommand itself.
std::string render_help_of_help(const HelpContext& context);

/// "error: {message}", the usage line and the pointer to "--help". Ends with a line end.
std::string render_error(const HelpContext& context, std::string_view message);

}  // namespace ov::cli
