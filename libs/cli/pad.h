#pragma once
// Column padding for console tables and the statistics block. Widths count characters
// (Unicode scalar values), so a Chinese character is one column here, unlike in
// display-width padding; a longer text is never cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace ov::cli {

/// `text` followed by spaces up to `width` characters ("{:<width}" by code points);
/// unchanged when it already has `width` or more.
std::string align_left(std::string_view text, std::size_t width);

/// Spaces followed by `text` up to `width` characters ("{:>width}" by code points);
/// unchanged when it already has `width` or more.
std::string align_right(std::string_view text, std::size_t width);

}  // namespace ov::cli
