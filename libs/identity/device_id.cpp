/*
 * Reads the device number from typed identity text: the text is trimmed, the part before the first
 * '-' is kept, and that part is parsed as a decimal u32. Whatever follows the '-' is never
 * examined.
 */
#include "identity/device_id.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "base/utf8.h"

namespace ov::identity {
namespace {

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  // One leading '+' is allowed. A lone "+" becomes empty and is rejected.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Accumulates in 64 bits and checks after each digit, so nothing wraps. "4294967296" fails on
    // its last digit, while leading zeros of any length still pass.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<std::uint32_t> parse_device_id(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(Error("设备 ID 不能为空", Fault::Peer));
  // With no '-', find gives npos and substr keeps everything. So "42", "42-1A2B3C" and " 42 -X"
  // all yield "42", while "-5" leaves an empty number and is rejected.
  const std::string_view number = trim_unicode_space(trimmed.substr(0, trimmed.find('-')));
  if (auto value = parse_u32(number)) return *value;
  return std::unexpected(Error(
      fmt::format("设备 ID 非法：{}（应为数字或 数字-指纹，如 42-1A2B3C）", trimmed), Fault::Peer));
}

}  // namespace ov::identity
