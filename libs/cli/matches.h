#pragma once
// What a successful parse found: each option's value (given or default) by option name,
// and the chosen subcommand with its own matches. Values were checked against their
// option's kind while parsing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::cli {

class Matches {
 public:
  /// True when the option named `name` (its canonical name, not an alias) was given.
  bool contains(std::string_view name) const;
  /// The value given for `name`, else its default; nullopt when neither exists.
  std::optional<std::string> text(std::string_view name) const;
  /// text(name) read as a decimal number; nullopt when absent or not a number that fits.
  std::optional<std::uint64_t> number(std::string_view name) const;
  /// text(name) read as a signed decimal number; nullopt when absent or not one that fits.
  std::optional<std::int64_t> signed_number(std::string_view name) const;

  /// The chosen subcommand's name; empty when none was given.
  const std::string& subcommand_name() const { return subcommand_name_; }
  /// The chosen subcommand's own matches, or nullptr when none was given.
  const Matches* subcommand_matches() const { return subcommand_.get(); }

  /// Records an option; `given` is false for a default. Used by the parser.
  void set(std::string name, std::optional<std::string> value, bool given);
  /// Records the chosen subcommand. Used by the parser.
  void set_subcommand(std::string name, Matches sub);

 private:
  struct Entry {
    std::string name;
    std::optional<std::string> value;
    bool given = false;
  };
  const Entry* find(std::string_view name) const;

  std::vector<Entry> entries_;
  std::string subcommand_name_;
  std::shared_ptr<const Matches> subcommand_;
};

}  // namespace ov::cli
