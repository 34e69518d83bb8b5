// The largest access unit each quality tier produces from a 3840×2160 screen, for both
// encoders: every access unit travels in one frame of at most 4 MiB, so a key frame of a
// busy screen must stay under that at every tier. Two screens: the synthetic desktop that
// scrolls (what a remote desktop mostly sends) and noise (the worst case: nothing to
// predict, nothing to compress). Each run encodes two seconds at the tier's rate with a key
// frame forced every 15 pictures. A plain program: it prints a table (`soft`: the software
// encoder alone).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/h264_encoder.h"
#include "desktop_picture.h"
#include "host/stream/picture_scaling.h"
#include "host/stream/quality_tier.h"
#include "protocol/frame.h"

namespace {

constexpr unsigned kScreenWidth = 3840;
constexpr unsigned kScreenHeight = 2160;
constexpr unsigned kFps = 30;
constexpr unsigned kPictures = 2 * kFps;
constexpr unsigned kKeyEvery = 15;

enum class Screen { Desktop, Noise };

std::vector<ov::Bytes> pictures(Screen screen, unsigned width, unsigned height) {
  std::vector<ov::Bytes> out;
  if (screen == Screen::Noise) {
    std::mt19937 random(7);
    for (unsigned i = 0; i < 4; ++i) {
      ov::Bytes bgra(std::size_t{width} * height * 4);
      for (auto& b : bgra) b = static_cast<std::uint8_t>(random());
      out.push_back(std::move(bgra));
    }
    return out;
  }
  ov::bench::DesktopPicture desktop(width, height);
  for (unsigned i = 0; i < 8; ++i) {
    desktop.render(24 * i, width / 2 - 12 * i, height / 4 + 8 * i);
    out.push_back(desktop.bgra());
  }
  return out;
}

struct Largest {
  std::size_t key = 0;
  std::size_t any = 0;
  double mean_ms = 0;     ///< encode time per picture, conversion included
  double slowest_ms = 0;  ///< the slowest single picture
  std::string backend;
};

std::optional<Largest> largest_units(Screen screen, unsigned width, unsigned height,
                                     std::uint32_t kbps, bool soft) {
  if (soft) {
    ::setenv("OV_ENCODER", "soft", 1);
  } else {
    ::unsetenv("OV_ENCODER");
  }
  auto encoder = ov::codec::H264Encoder::create(width, height, kbps, static_cast<float>(kFps));
  ::unsetenv("OV_ENCODER");
  if (!encoder) return std::nullopt;
  const auto frames = pictures(screen, encoder->width(), encoder->height());
  Largest out;
  out.backend = std::string(encoder->backend_real_name());
  double total_ms = 0;
  for (unsigned i = 0; i < kPictures; ++i) {
    if (i % kKeyEvery == 0) encoder->force_keyframe();
    const auto started = std::chrono::steady_clock::now();
    auto packets = encoder->encode(frames[i % frames.size()], std::uint64_t{i} * 1000 / kFps);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    total_ms += ms;
    out.slowest_ms = std::max(out.slowest_ms, ms);
    if (!packets) return std::nullopt;
    for (const auto& p : *packets) {
      out.any = std::max(out.any, p.data.size());
      if (p.key) out.key = std::max(out.key, p.data.size());
    }
  }
  out.mean_ms = total_ms / kPictures;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // "soft" measures the software encoder alone.
  const bool soft_only = argc > 1 && std::string_view(argv[1]) == "soft";
  // The four tiers as a host configured for its default 5000 kbit/s runs them, and the top
  // tier of a host configured for far more than a link frame can carry per second.
  struct Row {
    std::uint8_t level;
    std::uint32_t configured_kbps;
  };
  const Row rows[] = {{0, 5000}, {1, 5000}, {2, 5000}, {3, 5000}, {3, 80000}};
  std::printf(
      "largest access units at %ux%u, %u fps, a key frame every %u pictures (limit %zu B)\n",
      kScreenWidth, kScreenHeight, kFps, kKeyEvery, ov::codec::kMaxAccessUnitBytes);
  std::printf("%-6s %-7s %-11s %-8s %-9s %12s %12s %9s %9s\n", "tier", "kbps", "size", "screen",
              "encoder", "key B", "any B", "mean ms", "max ms");
  bool over = false;
  for (const Row& row : rows) {
    const ov::host::QualityTier tier = ov::host::quality_tier(row.level, row.configured_kbps);
    const auto scaled = ov::host::scaled_size(kScreenWidth, kScreenHeight, tier.max_edge);
    const unsigned width = scaled ? scaled->width : kScreenWidth;
    const unsigned height = scaled ? scaled->height : kScreenHeight;
    for (Screen screen : {Screen::Desktop, Screen::Noise}) {
      for (bool soft : {false, true}) {
        if (soft_only && !soft) continue;
        const auto got = largest_units(screen, width, height, tier.kbps, soft);
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        if (!got) {
          std::printf("%-6u %-7u %-11s %-8s %-9s %12s\n", unsigned{row.level}, tier.kbps,
                      size.c_str(), screen == Screen::Noise ? "noise" : "desktop",
                      soft ? "soft" : "system", "failed");
          continue;
        }
        over = over || got->any > ov::codec::kMaxAccessUnitBytes;
        std::printf("%-6u %-7u %-11s %-8s %-9s %12zu %12zu %9.1f %9.1f\n", unsigned{row.level},
                    tier.kbps, size.c_str(), screen == Screen::Noise ? "noise" : "desktop",
                    got->backend.c_str(), got->key, got->any, got->mean_ms, got->slowest_ms);
      }
    }
  }
  static_assert(ov::codec::kMaxAccessUnitBytes < ov::protocol::kMaxPayload);
  if (over) std::printf("AN ACCESS UNIT EXCEEDED THE LIMIT\n");
  return over ? 1 : 0;
}
