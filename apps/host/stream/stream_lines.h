#pragma once
// The lines one session's streams write as they start, stop, yield and make their encoder.
// A controller may send StreamStart and StreamStop as fast as its link carries them, and
// each would cost a line or more: the first few of each kind in a second are written as
// they always are; past them, one line a second stands for its kind, saying how many were
// held back before it. One per session link, shared with the streams it starts; any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "log/throttle.h"

namespace ov::host {

/// Lines of one kind a session writes in a second before they are counted instead.
inline constexpr std::size_t kStreamLineBurst = 8;
inline constexpr std::chrono::seconds kStreamLinePeriod{1};

class StreamLines {
 public:
  enum class Kind { Start, Stop, Yield, Encoder };

  explicit StreamLines(std::size_t burst = kStreamLineBurst,
                       std::chrono::steady_clock::duration period = kStreamLinePeriod);

  /// Whether a line of `kind` may be written now: the number of its kind held back since the
  /// last one written, or nullopt to hold this one back.
  std::optional<std::size_t> admit(Kind kind);

 private:
  std::array<log::BurstThrottle, 4> kinds_;
};

/// StreamLines::admit on `lines`; without lines (a caller that throttles nothing) every line
/// is written.
std::optional<std::size_t> admit_stream_line(const std::shared_ptr<StreamLines>& lines,
                                             StreamLines::Kind kind);

/// What a line written after others were held back ends with:
/// "（此前另有 {} 条同类记录未逐条写出）"; empty for 0, so the line reads as it always does.
std::string held_back_note(std::size_t held);

}  // namespace ov::host
