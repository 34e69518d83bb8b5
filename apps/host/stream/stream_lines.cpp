/*
 * Keeps one burst throttle per kind of stream line and words the count of lines held back.
 */
#include "host/stream/stream_lines.h"

#include <fmt/format.h>

namespace ov::host {

// Four throttles in Kind's order, since admit indexes kinds_ by the Kind's value.
StreamLines::StreamLines(std::size_t burst, std::chrono::steady_clock::duration period)
    : kinds_{log::BurstThrottle(burst, period), log::BurstThrottle(burst, period),
             log::BurstThrottle(burst, period), log::BurstThrottle(burst, period)} {}

std::optional<std::size_t> StreamLines::admit(Kind kind) {
  return kinds_[static_cast<std::size_t>(kind)].admit();
}

std::optional<std::size_t> admit_stream_line(const std::shared_ptr<StreamLines>& lines,
                                             StreamLines::Kind kind) {
  // No shared StreamLines: every line is written, with none held back.
  if (!lines) return 0;
  return lines->admit(kind);
}

std::string held_back_note(std::size_t held) {
  if (held == 0) return {};
  return fmt::format("（此前另有 {} 条同类记录未逐条写出）", held);
}

}  // namespace ov::host
