#pragma once
// The declarative parser. Rules: long options only ("--opt value" or "--opt=value"), an
// item starting with "-" is never a value, each option at most once (an alias counts as
// its option), a flag never takes "=value", values checked by kind, no positional
// arguments, at most one subcommand, "-h"/"--help" everywhere and a "help" subcommand.
// It never ends the process: help and errors come back as a ParseStop for the caller.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/matches.h"

namespace ov::cli {

/// Why parsing stopped without matches: the text to print and where, and the exit code.
struct ParseStop {
  enum class Kind : std::uint8_t {
    Help,   ///< a help request: `text` goes to standard output, exit code 0
    Error,  ///< a usage error: `text` goes to standard error, exit code 2
  };
  Kind kind = Kind::Error;
  /// The whole text, ending with a line end.
  std::string text;

  int exit_code() const { return kind == Kind::Help ? 0 : 2; }
};

/// Parses `args` against `command`. `args[0]` is the program path: usage lines name the
/// program by its file name, followed by the command's invocation word when it has one.
/// Result: the matches with defaults filled in, or the help or error text to print.
[[nodiscard]] std::expected<Matches, ParseStop> parse(const Command& command,
                                                      std::span<const std::string> args);

/// A usage error in the parser's format (message, usage line of `command`, pointer to
/// "--help"), for a caller whose own conversion of the matches fails.
ParseStop usage_error(const Command& command, std::span<const std::string> args,
                      std::string_view message);

/// Writes `stop.text` to standard output (help) or standard error (error), flushes, and
/// returns the exit code the process should end with.
int emit(const ParseStop& stop);

}  // namespace ov::cli
