#pragma once
// UTF-8 checks and conversions shared by the wire decoders, the command line, the identity
// texts and the console: one decoder, so every layer agrees on what is well formed.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ov {

/// One step of decoding: a scalar value and its byte length, or an ill-formed sequence and
/// the length of its maximal invalid subpart (at least 1).
struct Utf8Step {
  bool valid;
  char32_t cp;
  std::size_t length;
};

/// Decodes the sequence that starts at `text[at]` (`at < text.size()`).
Utf8Step decode_utf8_at(std::string_view text, std::size_t at);

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates, truncated
/// sequences or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);
/// The same check over raw bytes (a payload field before it becomes a string).
bool is_valid_utf8(ByteView bytes);

/// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal invalid
/// subpart, as the Unicode standard recommends); valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view text);

/// The number of Unicode scalar values in `text`; an ill-formed byte counts as one (it
/// would print as one replacement character).
std::size_t char_count(std::string_view text);

/// `text` without leading and trailing Unicode white space (the White_Space
/// property: ASCII blanks and controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A,
/// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not UTF-8 are not space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ov
