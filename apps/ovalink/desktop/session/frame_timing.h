#pragma once
// The viewer's timing hook: with OVALINK_FRAME_TIMES naming a file, the preview appends one
// line per picture the page answered for, with the instants of its stages on the steady
// clock (CLOCK_MONOTONIC, the same in every process of the machine), so that a benchmark
// outside the program splits its glass-to-glass time stage by stage.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

namespace ov::desktop {

/// When one picture passed the application's stages before the page.
struct PictureTimes {
  using Instant = std::chrono::steady_clock::time_point;
  Instant arrived;  ///< the receive loop took its video data
  Instant decoded;  ///< handed to the preview
  Instant taken;    ///< the pump took it for encoding
  Instant encoded;  ///< its JPEG was ready
};

class FrameTimingLog {
 public:
  /// The file OVALINK_FRAME_TIMES names, appended to; null when it is unset or cannot be
  /// opened (the hook is then off).
  static std::shared_ptr<FrameTimingLog> from_environment();
  ~FrameTimingLog();
  FrameTimingLog(const FrameTimingLog&) = delete;
  FrameTimingLog& operator=(const FrameTimingLog&) = delete;

  /// Writes the line of picture `seq` (`bytes` of JPEG) that left at `sent` and whose page
  /// answered `answer` just now: "frame seq= bytes= arrived= decoded= taken= encoded= sent=
  /// answered= drawn=" and, for a drawn picture, "got= decoded_page= painted=" (the page's
  /// instants, given in milliseconds of the Unix epoch), every instant in nanoseconds of
  /// the steady clock.
  void write(std::uint64_t seq, std::size_t bytes, const PictureTimes& times,
             PictureTimes::Instant sent, const nlohmann::ordered_json& answer);

 private:
  explicit FrameTimingLog(std::FILE* file) : file_(file) {}
  std::mutex lock_;
  std::FILE* file_;  // guarded by lock_
};

}  // namespace ov::desktop
