#pragma once
// One long option of a command: its name, what it takes and how it shows in the help.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::cli {

/// What a valued option accepts; the parser checks it while parsing.
enum class ValueKind : std::uint8_t {
  Text,           ///< any well-formed UTF-8 text
  Path,           ///< any bytes, taken as a file-system path
  U8,             ///< decimal 0..255
  U16,            ///< decimal 0..65535
  U32,            ///< decimal 0..4294967295
  U64,            ///< decimal 0..18446744073709551615
  I64,            ///< decimal with an optional leading "-", in the 64-bit signed range
  SocketAddress,  ///< literal "a.b.c.d:port" or "[v6]:port"; no host names
};

/// A rule of a role's own for an option's value, checked after its kind: nullopt when the
/// value is acceptable, else the reason shown in the parser's "invalid value" error.
using ValueRule = std::optional<std::string> (*)(std::string_view value);

/// A long option ("--name"). Options are flags (no value) or take exactly one value.
class Arg {
 public:
  /// A flag: present or not; "--name=value" is an error.
  static Arg flag(std::string name);
  /// An option with one value shown as `<value_name>` and checked as `kind`.
  static Arg value(std::string name, std::string value_name, ValueKind kind = ValueKind::Text);

  Arg& help(std::string text);
  /// The value used when the option is absent; shown as "[default: ...]" in the help.
  Arg& default_value(std::string text);
  /// Missing the option is an error.
  Arg& required();
  /// Accepted after the subcommand name too (and stored as the command's own).
  Arg& global();
  /// Another name that means this option; not shown in the help.
  Arg& hidden_alias(std::string name);
  /// Giving this option together with `other` is an error.
  Arg& conflicts_with(std::string other);
  /// The value must also pass `rule` (after the kind's own check).
  Arg& rule(ValueRule rule);

  const std::string& name() const { return name_; }
  const std::string& value_name() const { return value_name_; }
  bool is_flag() const { return value_name_.empty(); }
  ValueKind kind() const { return kind_; }
  const std::string& help_text() const { return help_; }
  const std::optional<std::string>& default_text() const { return default_; }
  bool is_required() const { return required_; }
  bool is_global() const { return global_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::vector<std::string>& conflicts() const { return conflicts_; }
  /// The kind's check, then the rule's: nullopt when `value` is acceptable, else the reason.
  std::optional<std::string> check(std::string_view value) const;
  /// True when `long_name` (without dashes) is this option's name or one of its aliases.
  bool answers_to(std::string_view long_name) const;
  /// "--name <VALUE>" or "--name", as errors and usage lines write it.
  std::string display() const;

 private:
  std::string name_;
  std::string value_name_;
  ValueKind kind_ = ValueKind::Text;
  std::string help_;
  std::optional<std::string> default_;
  bool required_ = false;
  bool global_ = false;
  std::vector<std::string> aliases_;
  std::vector<std::string> conflicts_;
  ValueRule rule_ = nullptr;
};

}  // namespace ov::cli
