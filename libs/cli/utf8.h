#pragma once
// The little UTF-8 handling the command line needs: argument checks, the role word's
// lossy conversion and code-point counts for console columns.

#include <cstddef>
#include <string>
#include <string_view>

namespace ov::cli {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates, truncated
/// sequences or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal invalid
/// subpart, as the Unicode standard recommends); valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view text);

/// The number of Unicode scalar values in `text`; an ill-formed byte counts as one (it
/// would print as one replacement character).
std::size_t char_count(std::string_view text);

}  // namespace ov::cli
