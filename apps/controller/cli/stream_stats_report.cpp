/*
 * Formats the statistics block of a received stream and the optional end note. Elapsed time, frame
 * rate and bit rate are derived from StreamStats; labels are padded to a fixed width, and host
 * reports are listed one row each. The whole block is built in one string, then written and
 * flushed at once.
 */
#include "controller/cli/stream_stats_report.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/peer_text.h"
#include "cli/pad.h"

namespace ov::controller {
namespace {

// The width in characters that every label is padded to.
constexpr std::size_t kLabelWidth = 22;

std::string label(std::string_view text) { return cli::align_left(text, kLabelWidth); }

/// Truncates toward zero; values beyond the range saturate.
std::uint64_t to_u64_saturating(double value) {
  // 2^64 is exactly representable; anything at or above it does not fit.
  constexpr double kLimit = 18446744073709551616.0;
  // Written as !(value > 0.0) so that NaN, like zero and negatives, maps to 0.
  if (!(value > 0.0)) return 0;
  // Saturates instead of casting, since casting a double outside uint64 range is undefined.
  if (value >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

void print_stream_stats(const StreamStats& stats, std::string_view path_label, std::ostream& out) {
  // A negative elapsed time is treated as zero.
  const auto total_ns = stats.elapsed.count() < 0 ? 0 : stats.elapsed.count();
  const auto whole_secs = static_cast<std::uint64_t>(total_ns / 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(total_ns % 1'000'000'000);
  // Splitting into whole seconds and nanoseconds before converting keeps precision: 2'500'000'000
  // ns becomes 2 + 0.5, so t = 2.5.
  const double t = static_cast<double>(whole_secs) + static_cast<double>(nanos) / 1'000'000'000.0;
  const double fps = t > 0.0 ? static_cast<double>(stats.decoded_frames) / t : 0.0;
  // Bytes to kilobits per second: 312'500 bytes over 2.5 s gives 312'500×8/1000/2.5 = 1000 kbps.
  // Zero time gives 0 instead of dividing by zero.
  const std::uint64_t kbps =
      t > 0.0 ? to_u64_saturating(static_cast<double>(stats.video_bytes) * 8.0 / 1000.0 / t) : 0;

  std::string block = fmt::format("\n==== 收流统计（{}）====\n", path_label);
  block += fmt::format("{} {}（关键帧 {}，含关键帧: {}）\n", label("视频包:"), stats.packets,
                       stats.keyframes, stats.has_keyframe);
  block += fmt::format("{} {}\n", label("解码帧数:"), stats.decoded_frames);
  block += fmt::format("{} {:.1f} fps（实测）\n", label("帧率:"), fps);
  block += fmt::format("{} {} kbps（{} KB 码流 / {:.1f}s）\n", label("码率:"), kbps,
                       stats.video_bytes >> 10, t);
  if (!stats.host_stats.empty()) {
    block += fmt::format("{} 共 {} 条（fps×10 / kbps / 捕获ms / 编码ms）\n", label("被控端上报:"),
                         stats.host_stats.size());
    std::size_t row = 0;
    for (const HostStatsReport& report : stats.host_stats) {
      // Rows are numbered from 1. fps_x10 is split into whole and tenth digits, so 295 prints as "
      // 29.5".
      block += fmt::format("  [{:>2}] {:>3}.{:01} fps / {:>5} kbps / 捕获 {:>2}ms / 编码 {:>3}ms\n",
                           ++row, report.fps_x10 / 10, report.fps_x10 % 10, report.kbps,
                           report.capture_ms, report.encode_ms);
    }
  }
  out << block << std::flush;
}

void print_stream_end_note(const StreamStats& stats, std::ostream& out) {
  // The note is printed only when the host gave an end reason and no frame was decoded.
  if (!stats.host_end_reason || stats.decoded_frames != 0) return;
  out << fmt::format("被控端未送出画面就结束了流：{}\n",
                     printable_peer_text(*stats.host_end_reason))
      << std::flush;
}

}  // namespace ov::controller
