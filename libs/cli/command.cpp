/*
 * Builder for a command definition: each setter stores its value and returns the command itself so
 * calls chain, and the two finders search options and subcommands linearly and return a pointer
 * into the command's own vectors.
 */
#include "cli/command.h"

namespace ov::cli {

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}

Command& Command::arg(Arg option) {
  args_.push_back(std::move(option));
  return *this;
}

Command& Command::subcommand(Command sub) {
  subcommands_.push_back(std::move(sub));
  return *this;
}

Command& Command::subcommand_required() {
  subcommand_required_ = true;
  return *this;
}

Command& Command::arg_required_else_help() {
  arg_required_else_help_ = true;
  return *this;
}

Command& Command::invoked_as(std::string word) {
  invocation_ = std::move(word);
  return *this;
}

// The first option in added order that answers wins; the returned pointer is valid only until a
// later arg() call grows args_.
const Arg* Command::find_arg(std::string_view long_name) const {
  for (const Arg& option : args_) {
    if (option.answers_to(long_name)) return &option;
  }
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view name) const {
  for (const Command& sub : subcommands_) {
    if (sub.name() == name) return &sub;
  }
  return nullptr;
}

}  // namespace ov::cli
