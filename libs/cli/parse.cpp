/*
 * Parses a command line against a Command in one pass: run() walks the items after the program
 * path, records options in the top-level or subcommand list, switches to at most one subcommand
 * and stops early on help or the first error. Afterwards finish_checks tests conflicts and
 * required options and build_matches fills in defaults. Every stop carries text rendered from the
 * current HelpContext, so an error after a subcommand shows that subcommand's usage line.
 */
#include "cli/parse.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "cli/help.h"

namespace ov::cli {
namespace {

/// One option given on the command line.
struct Given {
  const Arg* arg = nullptr;
  std::optional<std::string> value;
};

/// The options given at one level (the command, or its subcommand), in command-line order.
using GivenList = std::vector<Given>;

// Matches only the canonical name, which lets an alias and its option count as the same option.
const Given* find_given(const GivenList& list, std::string_view name) {
  for (const Given& given : list) {
    if (given.arg->name() == name) return &given;
  }
  return nullptr;
}

/// How usage lines name `command`: the file name of the program path, then the word that
/// reaches the command, if it has one.
std::string program_name(const Command& command, std::span<const std::string> args) {
  std::string program = "ovalink";
  if (!args.empty()) {
    const std::string name = std::filesystem::path(args.front()).filename().string();
    // A path with no file-name part, such as one ending in a separator, falls back to the whole
    // path.
    program = to_utf8_lossy(name.empty() ? args.front() : name);
  }
  if (!command.invocation().empty()) program += " " + command.invocation();
  return program;
}

std::string in_quotes(std::string_view text) { return "'" + to_utf8_lossy(text) + "'"; }

class Parser {
 public:
  Parser(const Command& top, std::span<const std::string> args)
      : context_{program_name(top, args), &top, nullptr},
        items_(args.empty() ? args : args.subspan(1)) {}

  [[nodiscard]] std::expected<Matches, ParseStop> run() {
    if (items_.empty() && context_.top->is_arg_required_else_help()) {
      return std::unexpected(ParseStop{ParseStop::Kind::Error, render_help(context_)});
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const std::string& item = items_[i];
      // -h anywhere stops with help for the current level, but only when every earlier item
      // parsed; an earlier error returns first.
      if (item == "-h" || item == "--help") return help(render_help(context_));
      // A bare "--" is not taken as an option and falls through to be refused as an unexpected
      // argument.
      if (item.starts_with("--") && item.size() > 2) {
        if (auto stop = take_option(i)) return std::unexpected(*stop);
      } else if (item.starts_with("-")) {
        return error("unexpected argument " + in_quotes(item) + " found");
      } else if (context_.sub != nullptr || context_.top->subcommands().empty()) {
        return error("unexpected argument " + in_quotes(item) + " found");
      } else if (item == "help") {
        return help_command(i + 1);
      } else if (const Command* sub = context_.top->find_subcommand(item)) {
        context_.sub = sub;
      } else {
        return error("unrecognized subcommand " + in_quotes(item));
      }
    }
    if (auto stop = finish_checks()) return std::unexpected(*stop);
    return build_matches();
  }

 private:
  std::unexpected<ParseStop> help(std::string text) const {
    return std::unexpected(ParseStop{ParseStop::Kind::Help, std::move(text)});
  }
  std::unexpected<ParseStop> error(std::string_view message) const {
    return std::unexpected(ParseStop{ParseStop::Kind::Error, render_error(context_, message)});
  }
  ParseStop error_stop(std::string_view message) const {
    return ParseStop{ParseStop::Kind::Error, render_error(context_, message)};
  }

  /// "--name", "--name value" or "--name=value" at items_[i]; advances `i` past a
  /// separate value.
  std::optional<ParseStop> take_option(std::size_t& i) {
    const std::string& item = items_[i];
    const auto equals = item.find('=');
    // "--port=80" gives name "port" and attached value "80"; "--x=" attaches an empty value.
    const std::string_view name = std::string_view(item).substr(
        2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::optional<std::string> attached;
    if (equals != std::string::npos) attached = item.substr(equals + 1);

    // --help gets here only with "=value" attached, since the plain form was caught in run().
    if (name == "help") {
      return error_stop("unexpected value " + in_quotes(attached.value_or("")) +
                        " for '--help' found; no more were expected");
    }
    const Arg* arg = nullptr;
    GivenList* list = nullptr;
    if (context_.sub != nullptr) {
      arg = context_.sub->find_arg(name);
      list = &sub_given_;
    }
    // Falls back to the top level; a global found there is recorded in top_given_ even when typed
    // after the subcommand name.
    if (arg == nullptr) {
      arg = context_.top->find_arg(name);
      list = &top_given_;
      // Past the subcommand name only the command's global options still apply.
      if (arg != nullptr && context_.sub != nullptr && !arg->is_global()) arg = nullptr;
    }
    if (arg == nullptr) {
      return error_stop("unexpected argument " + in_quotes("--" + std::string(name)) + " found");
    }
    // Repeats are checked per level by canonical name, so giving an option and its alias together
    // is refused as a second use.
    if (find_given(*list, arg->name()) != nullptr) {
      return error_stop("the argument " + in_quotes(arg->display()) +
                        " cannot be used multiple times");
    }

    if (arg->is_flag()) {
      if (attached) {
        return error_stop("unexpected value " + in_quotes(*attached) + " for " +
                          in_quotes("--" + arg->name()) + " found; no more were expected");
      }
      list->push_back(Given{arg, std::nullopt});
      return std::nullopt;
    }

    std::string value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < items_.size() && !items_[i + 1].starts_with("-")) {
      value = items_[++i];
    } else {
      return error_stop("a value is required for " + in_quotes(arg->display()) +
                        " but none was supplied");
    }
    if (auto reason = arg->check(value)) {
      return error_stop("invalid value " + in_quotes(value) + " for " + in_quotes(arg->display()) +
                        ": " + *reason);
    }
    list->push_back(Given{arg, std::move(value)});
    return std::nullopt;
  }

  /// The generated "help" subcommand: "help" alone, or followed by one subcommand name.
  std::unexpected<ParseStop> help_command(std::size_t next) const {
    // Plain "help" shows top-level help; this runs only before any subcommand is chosen.
    if (next == items_.size()) return help(render_help(context_));
    const std::string& name = items_[next];
    // "help help" and "help -h" show the help of the help subcommand itself, but only as the last
    // item.
    if (name == "-h" || name == "--help" || name == "help") {
      if (next + 1 == items_.size()) return help(render_help_of_help(context_));
    } else if (const Command* sub = context_.top->find_subcommand(name)) {
      if (next + 1 == items_.size()) {
        HelpContext context = context_;
        context.sub = sub;
        return help(render_help(context));
      }
    } else if (name.starts_with("-")) {
      return error("unexpected argument " + in_quotes(name) + " found");
    } else {
      return error("unrecognized subcommand " + in_quotes(name));
    }
    // Reached when a valid name is followed by more items; the first extra item is reported.
    return error("unexpected argument " + in_quotes(items_[next + 1]) + " found");
  }

  /// Conflicts among `list`, then options that `command` requires but `list` lacks.
  std::optional<ParseStop> check_level(const Command& command, const GivenList& list,
                                       const GivenList& globals) const {
    for (const Given& given : list) {
      for (const std::string& other : given.arg->conflicts()) {
        // A conflicting option is searched at this level first, then among the top-level options,
        // so a subcommand option can clash with a global given earlier.
        const Given* clash = find_given(list, other);
        if (clash == nullptr) clash = find_given(globals, other);
        if (clash != nullptr) {
          return error_stop("the argument " + in_quotes(given.arg->display()) +
                            " cannot be used with " + in_quotes(clash->arg->display()));
        }
      }
    }
    std::string missing;
    // All missing required options are gathered into one message, one per line, instead of
    // stopping at the first.
    for (const Arg& arg : command.args()) {
      if (arg.is_required() && find_given(list, arg.name()) == nullptr) {
        missing += "\n  " + arg.display();
      }
    }
    if (!missing.empty()) {
      return error_stop("the following required arguments were not provided:" + missing);
    }
    return std::nullopt;
  }

  std::optional<ParseStop> finish_checks() const {
    if (context_.sub != nullptr) {
      // The subcommand level is checked before the top level, so its errors come first; the top
      // level passes no globals since none lie above it.
      if (auto stop = check_level(*context_.sub, sub_given_, top_given_)) return stop;
    }
    if (auto stop = check_level(*context_.top, top_given_, {})) return stop;
    if (context_.sub == nullptr && context_.top->is_subcommand_required()) {
      std::string names;
      for (const Command& sub : context_.top->subcommands()) names += sub.name() + ", ";
      names += "help";
      return error_stop(
          in_quotes(context_.program) +
          " requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
    }
    return std::nullopt;
  }

  static Matches level_matches(const Command& command, const GivenList& list) {
    Matches matches;
    // Every option of the level gets an entry; one not given records its default, which may be
    // nullopt.
    for (const Arg& arg : command.args()) {
      if (const Given* given = find_given(list, arg.name())) {
        matches.set(arg.name(), given->value, true);
      } else {
        matches.set(arg.name(), arg.default_text(), false);
      }
    }
    return matches;
  }

  Matches build_matches() const {
    Matches top = level_matches(*context_.top, top_given_);
    if (context_.sub != nullptr) {
      // The subcommand's matches hold only its own options; globals given after it are stored with
      // the top level.
      top.set_subcommand(context_.sub->name(), level_matches(*context_.sub, sub_given_));
    }
    return top;
  }

  HelpContext context_;
  std::span<const std::string> items_;
  GivenList top_given_;
  GivenList sub_given_;
};

}  // namespace

std::expected<Matches, ParseStop> parse(const Command& command, std::span<const std::string> args) {
  return Parser(command, args).run();
}

ParseStop usage_error(const Command& command, std::span<const std::string> args,
                      std::string_view message) {
  // Only the top-level context is used, so this usage line never names a subcommand.
  const HelpContext context{program_name(command, args), &command, nullptr};
  return ParseStop{ParseStop::Kind::Error, render_error(context, message)};
}

int emit(const ParseStop& stop) {
  // The flush makes the text appear before the caller ends the process with the returned code.
  std::FILE* stream = stop.kind == ParseStop::Kind::Help ? stdout : stderr;
  std::fwrite(stop.text.data(), 1, stop.text.size(), stream);
  std::fflush(stream);
  return stop.exit_code();
}

}  // namespace ov::cli
