#pragma once
// Turning accepted matches into a role's record, field by field. The first missing or
// unconvertible value is kept as the error and later reads return placeholders, so a
// conversion reads straight through and checks error() once at the end.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "cli/matches.h"

namespace ov::cli {

class MatchReader {
 public:
  explicit MatchReader(const Matches& matches) : matches_(matches) {}

  /// The value (given or default) of `name`; "" and an error when there is none.
  std::string text(std::string_view name);
  /// The value of `name`, or nullopt when there is none.
  std::optional<std::string> optional_text(std::string_view name) const {
    return matches_.text(name);
  }

  /// The value of `name` as an unsigned number of type T; 0 and an error when there is none
  /// or it does not fit.
  template <class T>
  T number(std::string_view name) {
    const auto value = matches_.number(name);
    if (!value || *value > std::numeric_limits<T>::max()) {
      fail(name);
      return 0;
    }
    return static_cast<T>(*value);
  }

  /// The value of `name` as a signed 64-bit number; 0 and an error when there is none.
  std::int64_t signed_number(std::string_view name);

  /// Records "invalid or missing value for '--name'" unless an error is already kept.
  void fail(std::string_view name);

  const std::optional<std::string>& error() const { return error_; }

 private:
  const Matches& matches_;
  std::optional<std::string> error_;
};

}  // namespace ov::cli
