#pragma once
// The controller's own console output: whole lines on standard output, each flushed at
// once so that a reader of a pipe sees the steps as they happen.

#include <ostream>
#include <string_view>

namespace ov::controller {

/// Writes `text` and a line break to `out` and flushes it.
inline void print_line(std::ostream& out, std::string_view text) {
  out << text << '\n' << std::flush;
}

}  // namespace ov::controller
