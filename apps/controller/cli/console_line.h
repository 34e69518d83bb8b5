#pragma once
// The controller's own console output: whole lines on standard output, each flushed at
// once so that a reader of a pipe sees the steps as they happen.

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "cli/pad.h"

namespace ov::controller {

/// Writes `text` and a line break to `out` and flushes it.
inline void print_line(std::ostream& out, std::string_view text) {
  out << text << '\n' << std::flush;
}

/// One line of a console table: each cell left-aligned to its width in characters (a longer
/// one is printed whole), one space apart, then `last` without a width, and a line break.
inline std::string table_row(std::initializer_list<std::pair<std::string_view, std::size_t>> cells,
                             std::string_view last) {
  std::string line;
  for (const auto& [text, width] : cells) {
    line += cli::align_left(text, width);
    line += ' ';
  }
  line += last;
  line += '\n';
  return line;
}

}  // namespace ov::controller
