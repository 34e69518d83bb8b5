// Encode time per 1080p picture at the first quality tier (5000 kbit/s, 30 pictures/s) for
// both encoders: the system encoder and the software encoder that OV_ENCODER=soft selects.
// The pictures are a desktop that scrolls a text window and then drags another window,
// which is what a remote desktop mostly sends; the time includes the colour conversion.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "codec/h264_encoder.h"
#include "desktop_picture.h"

namespace {

constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;
constexpr std::uint32_t kTierKbps = 5000;
constexpr float kTierFps = 30.0f;
constexpr unsigned kPictures = 30;  // one second: 15 scroll steps, then 15 drag steps

const std::vector<ov::Bytes>& pictures() {
  static const std::vector<ov::Bytes> all = [] {
    std::vector<ov::Bytes> out;
    ov::bench::DesktopPicture desktop(kWidth, kHeight);
    for (unsigned i = 0; i < kPictures; ++i) {
      const unsigned scroll = 24 * std::min(i, kPictures / 2);
      const unsigned drag = i < kPictures / 2 ? 0 : i - kPictures / 2;
      desktop.render(scroll, kWidth / 2 - 12 * drag, kHeight / 4 + 8 * drag);
      out.push_back(desktop.bgra());
    }
    return out;
  }();
  return all;
}

void encode_stream(benchmark::State& state, bool soft) {
  if (soft) {
    ::setenv("OV_ENCODER", "soft", 1);
  } else {
    ::unsetenv("OV_ENCODER");
  }
  const auto& frames = pictures();
  auto encoder = ov::codec::H264Encoder::create(kWidth, kHeight, kTierKbps, kTierFps);
  ::unsetenv("OV_ENCODER");
  if (!encoder) {
    state.SkipWithError("encoder could not be made");
    return;
  }
  state.SetLabel(std::string(encoder->backend_name()));
  std::uint64_t n = 0;
  std::uint64_t bytes = 0;
  std::uint64_t keys = 0;
  for (auto _ : state) {
    auto packets = encoder->encode(frames[n % frames.size()], n * 1000 / 30);
    if (!packets) {
      state.SkipWithError("encode failed");
      return;
    }
    for (const auto& p : *packets) {
      bytes += p.data.size();
      keys += p.key ? 1 : 0;
    }
    ++n;
  }
  state.counters["bytes_per_picture"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(n));
  state.counters["key_pictures"] = static_cast<double>(keys);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_EncodeSystem(benchmark::State& state) { encode_stream(state, false); }
void BM_EncodeSoft(benchmark::State& state) { encode_stream(state, true); }

}  // namespace

// At least two seconds of pictures per run, so key pictures weigh as in a stream.
BENCHMARK(BM_EncodeSystem)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EncodeSoft)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
