/*
 * Checks and converts a device named on a command line: split() cuts the text at its first dash,
 * the number is read as decimal up to the 32-bit maximum, and any check part must be exactly six
 * hexadecimal digits; parse_device_target returns the target and device_target_rule gives the
 * refusal in words.
 */
#include "cli/device_target.h"

#include <algorithm>
#include <cstdint>

#include "cli/value_check.h"

namespace ov::cli {
namespace {

constexpr std::size_t kCheckDigits = 6;
constexpr std::string_view kDecimalDigits = "0123456789";
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";

/// The number and the check part (without its "-"), split at the first "-".
std::pair<std::string_view, std::optional<std::string_view>> split(std::string_view text) {
  const auto dash = text.find('-');
  // With no dash the whole text is the number and no check part is kept, so "1101113233" yields
  // only an id.
  if (dash == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, dash), text.substr(dash + 1)};
}

bool is_check_part(std::string_view check) {
  return check.size() == kCheckDigits && check.find_first_not_of(kHexDigits) == std::string::npos;
}

}  // namespace

std::optional<DeviceTarget> parse_device_target(std::string_view text) {
  const auto [number, check] = split(text);
  const auto id = parse_decimal(number, UINT32_MAX);
  // A second dash stays inside the check part, so "5-1a2b3c-x" has an 8-character check part and
  // is refused.
  if (!id || (check && !is_check_part(*check))) return std::nullopt;
  DeviceTarget target{static_cast<std::uint32_t>(*id), std::nullopt};
  if (check) target.check = printed_check_part(*check);
  return target;
}

DeviceTarget read_device_target(MatchReader& r, std::string_view name) {
  auto target = parse_device_target(r.text(name));
  if (!target) {
    r.fail(name);
    // Id 0 with no check part; the caller must consult r.error() instead of trusting this value.
    return {};
  }
  return *target;
}

std::string printed_check_part(std::string_view check) {
  std::string upper(check);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bool same_check_part(std::string_view a, std::string_view b) {
  const auto upper = [](char c) {
    // Every ASCII letter is folded before comparing, not only a-f, and ranges::equal also requires
    // equal lengths.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  };
  return std::ranges::equal(a, b, {}, upper, upper);
}

std::optional<std::string> device_target_rule(std::string_view text) {
  const auto [number, check] = split(text);
  if (!parse_decimal(number, UINT32_MAX)) {
    // "4294967296" is all digits but above the bound, so it gets the range reason, while "12x" or
    // an empty number gets "not a decimal number".
    if (!number.empty() && number.find_first_not_of(kDecimalDigits) == std::string_view::npos) {
      return std::string(number) + " is not in 0..4294967295";
    }
    return std::string("not a decimal number");
  }
  if (check && !is_check_part(*check)) {
    return "the part after '-' must be the host's 6-digit MAC short code, as in " +
           std::string(number) + "-1A2B3C";
  }
  return std::nullopt;
}

}  // namespace ov::cli
