/*
 * Validates and trims UTF-8 by walking the text one decoded code point at a time. decode_at gives
 * each code point and its byte length, or kInvalid with length 1, so a loop always advances.
 * is_valid_utf8 stops at the first kInvalid. trim_unicode_space keeps the span from the first to
 * the last non-space code point, and treats invalid bytes as non-space.
 */
#include "identity/utf8.h"

#include <cstdint>

namespace ov::identity {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

/// Decodes the code point at `text[at]`; `length` gets its byte count (1 for an
/// invalid byte, which decodes as kInvalid).
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only start overlong two-byte forms; a lead of F5 or
  // above would give a value over U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
    min = 0x10000;
  } else {
    return kInvalid;
  }
  // Fewer than `extra` bytes follow the lead: a lead of E4 at the second-to-last byte leaves size
  // - at = 2, which is not above 2, so the sequence is invalid instead of read past the end.
  if (text.size() - at <= extra) return kInvalid;
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  length = extra + 1;
  return cp;
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    if (decode_at(text, at, length) == kInvalid) return false;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    if (!is_space(decode_at(text, at, length))) {
      if (begin == text.size()) begin = at;
      end = at + length;
    }
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace ov::identity
