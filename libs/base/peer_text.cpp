/*
 * Turns peer-supplied text into a printable, length-bounded string. It decodes UTF-8 one step at a
 * time and writes each byte of an invalid step as \xNN. Control characters, C1 controls and bidi
 * controls become escapes, and every other code point is copied as it is.
 */
#include "base/peer_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace ov {
namespace {

bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

/// The escape for `cp`, or an empty string when it prints as itself.
std::string escape_of(char32_t cp) {
  switch (cp) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) return fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  if ((cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp)) {
    return fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  }
  return {};
}

}  // namespace

std::string printable_peer_text(std::string_view text, std::size_t limit) {
  constexpr std::string_view kEllipsis = "…";
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_at(text, at);
    std::string piece;
    if (!step.valid) {
      for (std::size_t i = 0; i < step.length; ++i) {
        piece += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at + i]));
      }
    } else {
      piece = escape_of(step.cp);
      if (piece.empty()) piece.assign(text.substr(at, step.length));
    }
    // A piece is never split, and the ellipsis's bytes may take the output past `limit`; with
    // limit 3, "abcd" gives "abc…".
    if (out.size() + piece.size() > limit) {
      out += kEllipsis;
      return out;
    }
    out += piece;
    at += step.length;
  }
  return out;
}

}  // namespace ov
