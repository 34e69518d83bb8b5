/*
 * Tests for the stream statistics printer and the stream-end note. Each test builds a StreamStats
 * by hand, prints it into a string, and compares whole blocks or single lines. The rows serve as
 * worked examples of how the frame rate is rounded, how the bit rate and size are truncated, how
 * the bit rate saturates, and how the host report rows are laid out.
 */
#include "controller/cli/stream_stats_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ov::controller {
namespace {

using namespace std::chrono_literals;

// Runs of spaces that pad each label to the printed column.
std::string sp(std::size_t n) { return std::string(n, ' '); }

// Prints one block into a string so tests can compare it whole.
std::string print(const StreamStats& stats, std::string_view label) {
  std::ostringstream out;
  print_stream_stats(stats, label, out);
  return out.str();
}

// The block opens with a blank line before the header.
std::string head(std::string_view label) {
  return "\n==== 收流统计（" + std::string(label) + "）====\n";
}
std::string packets_line(std::string_view rest) {
  return "视频包:" + sp(18) + " " + std::string(rest) + "\n";
}
std::string decoded_line(std::string_view rest) {
  return "解码帧数:" + sp(17) + " " + std::string(rest) + "\n";
}
std::string fps_line(std::string_view rest) {
  return "帧率:" + sp(19) + " " + std::string(rest) + "\n";
}
std::string rate_line(std::string_view rest) {
  return "码率:" + sp(19) + " " + std::string(rest) + "\n";
}

// Sets only the three inputs of the rate lines; the other fields keep their defaults.
StreamStats counted(std::uint64_t decoded, std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  StreamStats stats;
  stats.decoded_frames = decoded;
  stats.video_bytes = bytes;
  stats.elapsed = elapsed;
  return stats;
}

TEST(PrintStreamStats, WholeBlocks) {
  // Worked example: 245 frames in 10.2 s give 24.02 fps, printed 24.0. 8,000,000 bits in 10.2 s
  // give 784.3 kbps, cut to 784. 1,000,000 / 1024 = 976.6 KB, cut to 976.
  StreamStats full = counted(245, 1'000'000, 10s + 200ms);
  full.packets = 300;
  full.keyframes = 2;
  full.has_keyframe = true;
  // Host reports carry fps×10: 305 prints as 30.5 and 65535 as 6553.5. Wider values push the
  // columns out of alignment instead of being cut.
  full.host_stats = {{305, 4980, 7, 12}, {0, 0, 0, 0}, {65535, 123456, 100, 1000}};

  struct Row {
    StreamStats stats;
    std::string label;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {StreamStats{}, "P1 直连",
       head("P1 直连") + packets_line("0（关键帧 0，含关键帧: false）") + decoded_line("0") +
           fps_line("0.0 fps（实测）") + rate_line("0 kbps（0 KB 码流 / 0.0s）")},
      {full, "网关桥接",
       head("网关桥接") + packets_line("300（关键帧 2，含关键帧: true）") + decoded_line("245") +
           fps_line("24.0 fps（实测）") + rate_line("784 kbps（976 KB 码流 / 10.2s）") +
           "被控端上报:" + sp(16) + " 共 3 条（fps×10 / kbps / 捕获ms / 编码ms）\n" +
           "  [ 1]  30.5 fps /  4980 kbps / 捕获  7ms / 编码  12ms\n"
           "  [ 2]   0.0 fps /     0 kbps / 捕获  0ms / 编码   0ms\n"
           "  [ 3] 6553.5 fps / 123456 kbps / 捕获 100ms / 编码 1000ms\n"},
      {StreamStats{}, "",
       head("") + packets_line("0（关键帧 0，含关键帧: false）") + decoded_line("0") +
           fps_line("0.0 fps（实测）") + rate_line("0 kbps（0 KB 码流 / 0.0s）")},
  };
  for (const auto& row : rows) EXPECT_EQ(print(row.stats, row.label), row.expected) << row.label;
}

// Only the frame-rate and bit-rate lines depend on the arithmetic.
TEST(PrintStreamStats, RatesRoundAndTruncate) {
  struct Row {
    StreamStats stats;
    std::string fps;
    std::string rate;
  };
  const std::vector<Row> rows = {
      {counted(0, 1'000'000, 10s), "0.0 fps（实测）", "800 kbps（976 KB 码流 / 10.0s）"},
      // 9 999 000 bits in 10 s are 999.9 kbps: truncated, not rounded.
      {counted(0, 1'249'875, 10s), "0.0 fps（实测）", "999 kbps（1220 KB 码流 / 10.0s）"},
      // One decimal, rounded from the double's exact value with ties to even: 0.25 and 0.75
      // are exact ties, 0.35 and 0.15 lie just below their halves.
      {counted(1, 0, 4s), "0.2 fps（实测）", "0 kbps（0 KB 码流 / 4.0s）"},
      {counted(3, 0, 4s), "0.8 fps（实测）", "0 kbps（0 KB 码流 / 4.0s）"},
      {counted(7, 0, 20s), "0.3 fps（实测）", "0 kbps（0 KB 码流 / 20.0s）"},
      {counted(3, 0, 20s), "0.1 fps（实测）", "0 kbps（0 KB 码流 / 20.0s）"},
      {counted(0, 1023, 250ms), "0.0 fps（实测）", "32 kbps（0 KB 码流 / 0.2s）"},
      {counted(0, 1024, 350ms), "0.0 fps（实测）", "23 kbps（1 KB 码流 / 0.3s）"},
      {counted(0, 0, 1ns), "0.0 fps（实测）", "0 kbps（0 KB 码流 / 0.0s）"},
      // Far beyond 2^64 kbps: saturates.
      {counted(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
               1ns),
       "18446744073709549416976744448.0 fps（实测）",
       "18446744073709551615 kbps（18014398509481983 KB 码流 / 0.0s）"},
  };
  for (const auto& row : rows) {
    const std::string text = print(row.stats, "x");
    // Checks that each expected line appears anywhere in the block.
    const auto at = [&](std::string_view line) { return text.find(line) != std::string::npos; };
    EXPECT_TRUE(at(fps_line(row.fps))) << text;
    EXPECT_TRUE(at(rate_line(row.rate))) << text;
  }
}

TEST(PrintStreamStats, RowNumbersWidenPastTwoDigits) {
  StreamStats stats;
  // Hundred identical reports, enough to show the index field widening.
  stats.host_stats.assign(100, HostStatsReport{300, 5000, 5, 9});
  const std::string text = print(stats, "x");
  EXPECT_NE(text.find("共 100 条"), std::string::npos);
  // Indices below 10 are padded to two places inside the brackets.
  EXPECT_NE(text.find("\n  [ 9]  30.0 fps /  5000 kbps / 捕获  5ms / 编码   9ms\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  [10]  30.0 fps"), std::string::npos);
  // At 100 the index takes three places and the rest of the row shifts right by one.
  EXPECT_NE(text.find("\n  [100]  30.0 fps"), std::string::npos);
  // The last report row ends the block with no trailing line.
  EXPECT_TRUE(text.ends_with("编码   9ms\n"));
}

// The note needs a host end reason and zero decoded frames; any decoded picture or a missing
// reason prints nothing.
TEST(PrintStreamEndNote, OnlyAStreamTheHostEndedBeforeItsFirstPictureGetsTheLine) {
  struct Row {
    const char* what;
    std::optional<std::string> reason;
    std::uint64_t decoded;
    std::string expected;
  };
  const Row rows[] = {
      {"ended before a picture", "capture-stopped", 0,
       "被控端未送出画面就结束了流：capture-stopped\n"},
      {"peer text is escaped", "a\nb", 0, "被控端未送出画面就结束了流：a\\nb\n"},
      {"ended after pictures", "capture-stopped", 3, ""},
      {"ran its time", std::nullopt, 0, ""},
  };
  for (const Row& row : rows) {
    StreamStats stats = counted(row.decoded, 0, 1s);
    stats.host_end_reason = row.reason;
    std::ostringstream out;
    print_stream_end_note(stats, out);
    EXPECT_EQ(out.str(), row.expected) << row.what;
  }
}

}  // namespace
}  // namespace ov::controller
