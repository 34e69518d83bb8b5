#include "cli/value_check.h"

#include <arpa/inet.h>

#include <array>
#include <string>

#include "base/utf8.h"

namespace ov::cli {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // The magnitude of the most negative value is one more than the largest positive one.
  const std::uint64_t max = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  const auto magnitude = parse_decimal(text, max);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int64_t>(0 - *magnitude);
}

bool is_socket_address(std::string_view text) {
  std::string host;
  std::string_view port;
  int family = AF_INET;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host.assign(text.substr(1, close - 1));
    port = text.substr(close + 2);
    family = AF_INET6;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host.assign(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  std::array<unsigned char, 16> buffer{};
  if (inet_pton(family, host.c_str(), buffer.data()) != 1) return false;
  return parse_decimal(port, 65535).has_value();
}

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::string> check_number(std::string_view value, std::uint64_t max) {
  if (parse_decimal(value, max)) return std::nullopt;
  // A value too long for u64 is still a number that is out of range.
  if (all_digits(value)) return std::string(value) + " is not in 0.." + std::to_string(max);
  return std::string("not a decimal number");
}

std::optional<std::string> check_signed_number(std::string_view value) {
  if (parse_signed_decimal(value)) return std::nullopt;
  if (all_digits(value.starts_with('-') ? value.substr(1) : value)) {
    return std::string(value) + " is not in -9223372036854775808..9223372036854775807";
  }
  return std::string("not a decimal number");
}

}  // namespace

std::optional<std::string> check_value(ValueKind kind, std::string_view value) {
  switch (kind) {
    case ValueKind::Text:
      if (is_valid_utf8(value)) return std::nullopt;
      return std::string("invalid UTF-8");
    case ValueKind::Path:
      if (!value.empty()) return std::nullopt;
      return std::string("a path must not be empty");
    case ValueKind::U8: return check_number(value, UINT8_MAX);
    case ValueKind::U16: return check_number(value, UINT16_MAX);
    case ValueKind::U32: return check_number(value, UINT32_MAX);
    case ValueKind::U64: return check_number(value, UINT64_MAX);
    case ValueKind::I64: return check_signed_number(value);
    case ValueKind::SocketAddress:
      if (is_socket_address(value)) return std::nullopt;
      return std::string("not an IP address with a port (for example 127.0.0.1:42117)");
  }
  return std::string("unknown value kind");
}

}  // namespace ov::cli
