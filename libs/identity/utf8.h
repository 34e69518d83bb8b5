#pragma once
// The little UTF-8 handling the identity texts need.

#include <string_view>

namespace ov::identity {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values
/// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// `text` without leading and trailing Unicode white space (the White_Space
/// property: ASCII blanks and controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A,
/// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not UTF-8 are not space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ov::identity
