/*
 * Builds long options: flag and value are the two starting points, and each setter returns the
 * option itself so calls chain. An option counts as a flag only while its value name is empty.
 */
#include "cli/arg.h"

#include <algorithm>

#include "cli/value_check.h"

namespace ov::cli {

Arg Arg::flag(std::string name) {
  Arg arg;
  arg.name_ = std::move(name);
  return arg;
}

Arg Arg::value(std::string name, std::string value_name, ValueKind kind) {
  Arg arg;
  arg.name_ = std::move(name);
  arg.value_name_ = std::move(value_name);
  arg.kind_ = kind;
  return arg;
}

Arg& Arg::help(std::string text) {
  help_ = std::move(text);
  return *this;
}

Arg& Arg::default_value(std::string text) {
  default_ = std::move(text);
  return *this;
}

Arg& Arg::required() {
  required_ = true;
  return *this;
}

Arg& Arg::global() {
  global_ = true;
  return *this;
}

Arg& Arg::hidden_alias(std::string name) {
  aliases_.push_back(std::move(name));
  return *this;
}

Arg& Arg::conflicts_with(std::string other) {
  conflicts_.push_back(std::move(other));
  return *this;
}

Arg& Arg::rule(ValueRule rule) {
  rule_ = rule;
  return *this;
}

// The kind's reason wins; the role's rule runs only on a value its kind accepted, and a null rule
// adds nothing.
std::optional<std::string> Arg::check(std::string_view value) const {
  if (auto reason = check_value(kind_, value)) return reason;
  if (rule_ != nullptr) return rule_(value);
  return std::nullopt;
}

bool Arg::answers_to(std::string_view long_name) const {
  return long_name == name_ || std::ranges::find(aliases_, long_name) != aliases_.end();
}

// Arg::value("port", "PORT") shows as "--port <PORT>", a flag as just "--port".
std::string Arg::display() const {
  std::string out = "--" + name_;
  if (!is_flag()) out += " <" + value_name_ + ">";
  return out;
}

}  // namespace ov::cli
