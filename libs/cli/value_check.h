#pragma once
// The value rules of the command line: strict decimal numbers within a range and literal
// socket addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/arg.h"

namespace ov::cli {

/// `text` as a decimal number no greater than `max`: ASCII digits only (no sign, blank or
/// prefix; leading zeros are fine). nullopt otherwise.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

/// `text` as a signed 64-bit decimal number: an optional "-", then ASCII digits only (no
/// "+", blank or prefix). nullopt otherwise or when out of range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

/// True when `text` is an IPv4 address in dotted decimal, or an IPv6 address in square
/// brackets, followed by ":" and a decimal port 0..65535. Host names are refused.
bool is_socket_address(std::string_view text);

/// Checks `value` against `kind`: nullopt when it is acceptable, else the reason shown in
/// the parser's "invalid value" error.
std::optional<std::string> check_value(ValueKind kind, std::string_view value);

}  // namespace ov::cli
