// Time per grab of a 1920×1080 screen on a private Xvfb, for the damage-driven
// shared-memory back end ("dxgi") and the full-copy back end ("gdi"). Before each grab a
// small rectangle changes colour (not timed), so the shared-memory back end has damage to
// deliver and the copy back end sees a changed picture, as while someone types.

#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>

#include "capture/capturer.h"
#include "desktop_picture.h"
#include "tests/support/xvfb.h"
#include "x_painter.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

using Make = std::expected<std::unique_ptr<ov::capture::Capturer>, ov::capture::CaptureError> (*)();

void grab_loop(benchmark::State& state, Make make) {
  ov::testing::Xvfb xvfb(kWidth, kHeight);
  xvfb.use();
  ov::bench::XPainter painter(xvfb.display());
  auto capturer = make();
  if (!painter.ok() || !capturer) {
    state.SkipWithError("no capturer");
    return;
  }
  const ov::bench::DesktopPicture desktop(kWidth, kHeight);
  painter.put_bgra(desktop.bgra(), kWidth, kHeight);
  (void)(*capturer)->grab(100);  // the first grab delivers the whole screen at once
  std::uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    painter.fill(static_cast<std::int16_t>(100 + (n % 50) * 8), 500, 64, 16,
                 (n % 2) ? 0xFFFFFF : 0x1E1E1E);
    const auto start = std::chrono::steady_clock::now();
    auto frame = (*capturer)->grab(100);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!frame) {
      state.SkipWithError("grab delivered no picture");
      return;
    }
    benchmark::DoNotOptimize(frame->data->data());
    state.SetIterationTime(took.count());
  }
}

void BM_GrabShm(benchmark::State& state) {
  grab_loop(state, [] { return ov::capture::make_shm_capturer(0); });
}
void BM_GrabCopy(benchmark::State& state) {
  grab_loop(state, [] { return ov::capture::make_copy_capturer(); });
}

}  // namespace

BENCHMARK(BM_GrabShm)
    ->Name("BM_GrabShm_dxgi")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK(BM_GrabCopy)
    ->Name("BM_GrabCopy_gdi")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);
