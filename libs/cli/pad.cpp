/*
 * Pads text with spaces up to a width counted by char_count; a 3-character text at width 5 gains 2
 * spaces, and a longer text is returned as is.
 */
#include "cli/pad.h"

#include "base/utf8.h"

namespace ov::cli {

std::string align_left(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = char_count(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string align_right(std::string_view text, std::size_t width) {
  const std::size_t count = char_count(text);
  std::string out;
  if (count < width) out.assign(width - count, ' ');
  out.append(text);
  return out;
}

}  // namespace ov::cli
