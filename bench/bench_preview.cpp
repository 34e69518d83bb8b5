// The viewer's preview per picture: the copy or nearest-neighbour scale that the receive
// task makes, and the JPEG encoding (quality 72) that a pump job does, at 1080p and for a
// 1440p picture that is scaled to 1080p first.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/desktop_picture.h"
#include "desktop/session/jpeg_encoder.h"
#include "desktop/session/preview.h"

namespace {

using ov::desktop::append_jpeg;
using ov::desktop::kPreviewJpegQuality;

std::vector<std::uint8_t> desktop_rgba(unsigned width, unsigned height) {
  ov::bench::DesktopPicture picture(width, height);
  return picture.bgra();  // the channel order does not change the cost
}

void BM_PreviewJpeg1080p(benchmark::State& state) {
  const auto rgba = desktop_rgba(1920, 1080);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    if (!append_jpeg(out, rgba, 1920, 1080, kPreviewJpegQuality)) state.SkipWithError("encode");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_PreviewJpeg1080p)->Unit(benchmark::kMillisecond);

/// What one 1080p picture costs the preview in all: the receive task's copy and the JPEG.
void BM_PreviewPicture1080p(benchmark::State& state) {
  const auto rgba = desktop_rgba(1920, 1080);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(rgba.begin(), rgba.end());
    out.clear();
    if (!append_jpeg(out, copy, 1920, 1080, kPreviewJpegQuality)) state.SkipWithError("encode");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PreviewPicture1080p)->Unit(benchmark::kMillisecond);

/// A 2560×1440 picture: the scale to 1920×1080 and the JPEG.
void BM_PreviewPicture1440pScaled(benchmark::State& state) {
  const auto rgba = desktop_rgba(2560, 1440);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    const auto [w, h] = ov::desktop::preview_size(2560, 1440);
    const auto scaled = ov::desktop::scale_nearest(rgba, 2560, 1440, w, h);
    out.clear();
    if (!append_jpeg(out, scaled, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                     kPreviewJpegQuality)) {
      state.SkipWithError("encode");
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PreviewPicture1440pScaled)->Unit(benchmark::kMillisecond);

void BM_PreviewScale1440pTo1080p(benchmark::State& state) {
  const auto rgba = desktop_rgba(2560, 1440);
  for (auto _ : state) {
    auto scaled = ov::desktop::scale_nearest(rgba, 2560, 1440, 1920, 1080);
    benchmark::DoNotOptimize(scaled.data());
  }
}
BENCHMARK(BM_PreviewScale1440pTo1080p)->Unit(benchmark::kMillisecond);

}  // namespace
