// The colour conversions on each side of the codec, at 1920×1080 on a desktop-like picture,
// beside libyuv's conversions of the same buffers: libyuv is the yardstick for how fast a
// conversion of this kind can be on this machine.

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <vector>

#include "codec/color.h"
#include "desktop_picture.h"

namespace {

constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;

const ov::bench::DesktopPicture& desktop() {
  static const ov::bench::DesktopPicture picture(kWidth, kHeight);
  return picture;
}

const ov::Bytes& desktop_i420() {
  static const ov::Bytes planes = ov::codec::bgra_to_i420(desktop().bgra(), kWidth, kHeight);
  return planes;
}

ov::codec::I420View desktop_view() {
  const std::uint8_t* y = desktop_i420().data();
  const std::uint8_t* u = y + std::size_t{kWidth} * kHeight;
  const std::uint8_t* v = u + std::size_t{kWidth / 2} * (kHeight / 2);
  return {y, u, v, kWidth, kWidth / 2, kWidth / 2, kWidth, kHeight};
}

void set_pixels(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}

void BM_BgraToI420(benchmark::State& state) {
  const auto& bgra = desktop().bgra();
  for (auto _ : state) {
    auto planes = ov::codec::bgra_to_i420(bgra, kWidth, kHeight);
    benchmark::DoNotOptimize(planes.data());
  }
  set_pixels(state);
}

// Allocates its output per picture as ours does, so the two measure the same work.
void BM_LibyuvArgbToI420(benchmark::State& state) {
  const auto& bgra = desktop().bgra();
  for (auto _ : state) {
    ov::Bytes planes(std::size_t{kWidth} * kHeight * 3 / 2);
    std::uint8_t* y = planes.data();
    std::uint8_t* u = y + std::size_t{kWidth} * kHeight;
    std::uint8_t* v = u + std::size_t{kWidth / 2} * (kHeight / 2);
    libyuv::ARGBToI420(bgra.data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth,
                       kHeight);
    benchmark::DoNotOptimize(planes.data());
  }
  set_pixels(state);
}

void BM_I420ToRgba(benchmark::State& state) {
  const auto view = desktop_view();
  for (auto _ : state) {
    auto rgba = ov::codec::i420_to_rgba(view);
    benchmark::DoNotOptimize(rgba.data());
  }
  set_pixels(state);
}

// libyuv names formats by their 32-bit word, so its "ABGR" is R, G, B, A in memory.
void BM_LibyuvI420ToAbgr(benchmark::State& state) {
  const auto view = desktop_view();
  for (auto _ : state) {
    ov::Bytes rgba(std::size_t{kWidth} * kHeight * 4);
    libyuv::I420ToABGR(view.y, kWidth, view.u, kWidth / 2, view.v, kWidth / 2, rgba.data(),
                       kWidth * 4, kWidth, kHeight);
    benchmark::DoNotOptimize(rgba.data());
  }
  set_pixels(state);
}

}  // namespace

BENCHMARK(BM_BgraToI420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvArgbToI420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_I420ToRgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvI420ToAbgr)->Unit(benchmark::kMillisecond);
