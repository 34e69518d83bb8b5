#pragma once
// A command definition: name, about text, options and subcommands. Built once per
// process by a role, handed to parse(), then dropped.

#include <string>
#include <string_view>
#include <vector>

#include "cli/arg.h"

namespace ov::cli {

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  /// Adds an option; help lists options in the order they were added.
  Command& arg(Arg option);
  /// Adds a subcommand; help lists subcommands in the order they were added. The parser
  /// adds a "help" subcommand of its own to every command that has subcommands.
  Command& subcommand(Command sub);
  /// Parsing without a subcommand is an error.
  Command& subcommand_required();
  /// An empty argument list prints the help as an error (exit code 2).
  Command& arg_required_else_help();
  /// The word a user types after the program to reach this command (the role of an
  /// executable that plays several): usage lines name the program, then this word, so each
  /// shows the command line as typed ("ovalink host passwd").
  Command& invoked_as(std::string word);

  const std::string& name() const { return name_; }
  const std::string& about_text() const { return about_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  bool is_arg_required_else_help() const { return arg_required_else_help_; }
  const std::string& invocation() const { return invocation_; }

  /// The option that answers to `long_name` (its name or an alias), or nullptr.
  const Arg* find_arg(std::string_view long_name) const;
  /// The subcommand called `name`, or nullptr.
  const Command* find_subcommand(std::string_view name) const;

 private:
  std::string name_;
  std::string about_;
  std::vector<Arg> args_;
  std::vector<Command> subcommands_;
  bool subcommand_required_ = false;
  bool arg_required_else_help_ = false;
  std::string invocation_;
};

}  // namespace ov::cli
