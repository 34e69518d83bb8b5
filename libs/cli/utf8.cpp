#include "cli/utf8.h"

#include <cstdint>

namespace ov::cli {
namespace {

/// Decodes the sequence at `text[at]`. Returns its byte length when it is well formed,
/// else 0 and sets `invalid_length` to the length of the maximal invalid subpart (at
/// least 1), so that lossy conversion replaces exactly what the standard says.
std::size_t decode_at(std::string_view text, std::size_t at, std::size_t& invalid_length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  invalid_length = 1;
  if (lead < 0x80) return 1;
  std::size_t extra = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    if (at + i >= text.size()) return 0;
    const std::uint8_t b = byte(i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
    invalid_length = i + 1;
  }
  return extra + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t invalid = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = decode_at(text, at, invalid);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t invalid = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = decode_at(text, at, invalid);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      at += invalid;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t invalid = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const std::size_t length = decode_at(text, at, invalid);
    at += length == 0 ? 1 : length;
  }
  return count;
}

}  // namespace ov::cli
