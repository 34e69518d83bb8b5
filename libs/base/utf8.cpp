/*
 * Decodes UTF-8 one sequence at a time with decode_at and builds each public helper on those
 * steps. Validation stops at the first invalid step. Lossy conversion copies valid steps and
 * writes one U+FFFD per invalid step. Trimming looks for the first and last step that is invalid
 * or not white space. These three advance by the step's length, while char_count moves one byte
 * past an invalid step, so it can count more characters than to_utf8_lossy writes replacements.
 */
#include "base/utf8.h"

#include <cstdint>

namespace ov {
namespace {

using Step = Utf8Step;

/// Decodes the sequence at `text[at]` (at < text.size()). The second byte's range rules out
/// overlong forms, surrogates and values above U+10FFFF before any later byte is read, so
/// an invalid subpart ends exactly where the Unicode standard says it does.
Step decode_at(std::string_view text, std::size_t at) {
  // Offsets are relative to `at`; the loop below checks at + i against the size before reading
  // byte i.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {true, lead, 1};
  std::size_t extra = 0;
  char32_t cp = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // Lead bytes C0 and C1 could only encode values below 0x80, and 0x80–0xBF and F5–FF never lead,
  // so all of these fall to the one-byte invalid case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
    // After E0, a second byte below A0 would encode a value below 0x800.
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {false, 0, 1};
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    // A sequence cut off by the end is invalid with the bytes seen so far as its length:
    // "\xE4\xB8" at the end gives length 2.
    if (at + i >= text.size()) return {false, 0, i};
    const std::uint8_t b = byte(i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    // The out-of-range byte is not part of the subpart. "\xE0\x80\xAF" gives length 1 at E0, and
    // 80 and AF then become one-byte steps of their own.
    if (b < lo || b > hi) return {false, 0, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {true, cp, extra + 1};
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

Utf8Step decode_utf8_at(std::string_view text, std::size_t at) { return decode_at(text, at); }

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Step step = decode_at(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

bool is_valid_utf8(ByteView bytes) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes viewed as chars
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Step step = decode_at(text, at);
    if (step.valid) {
      out.append(text.substr(at, step.length));
    } else {
      // U+FFFD encoded in UTF-8.
      out += "\xEF\xBF\xBD";
    }
    at += step.length;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const Step step = decode_at(text, at);
    // Invalid input counts per byte, so the truncated "\xE4\xB8" counts 2, even though
    // to_utf8_lossy makes it one replacement.
    at += step.valid ? step.length : 1;
  }
  return count;
}

std::string_view trim_unicode_space(std::string_view text) {
  // begin equal to the size means no content step has been seen yet; end is one past the last
  // content step.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Step step = decode_at(text, at);
    // Invalid steps count as content, so stray bytes next to blanks are kept.
    if (!step.valid || !is_space(step.cp)) {
      if (begin == text.size()) begin = at;
      end = at + step.length;
    }
    at += step.length;
  }
  // Empty or all-space text gives an empty view at the start of `text`.
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace ov
