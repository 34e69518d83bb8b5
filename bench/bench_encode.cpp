// Encode time per 1080p picture at the first quality tier (5000 kbit/s, 30 pictures/s) for
// both encoders: the system encoder and the software encoder that OV_ENCODER=soft selects.
// The pictures are a desktop that scrolls a text window and then drags another window,
// which is what a remote desktop mostly sends; the time includes the colour conversion.
//
// Then what the system encoder's key frames cost at each quality tier: ten seconds of a busy
// 1080p screen (a large window scrolling every picture) scaled and encoded as the host does
// for the tier, every picture decoded again. The counters give the bit rate, the key
// pictures and their mean size, and the PSNR of the decoded pictures against their source.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/h264_decoder.h"
#include "codec/h264_encoder.h"
#include "desktop_picture.h"
#include "host/stream/picture_scaling.h"
#include "host/stream/quality_tier.h"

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

constexpr unsigned kBusyPictures = 300;  // ten seconds at the tier's 30 pictures/s
constexpr unsigned kScrollStep = 8;      // pixel rows the busy window scrolls per picture

// Squared error summed over the R, G and B of every pixel: decoded RGBA against source BGRA.
double squared_error(ov::ByteView rgba, ov::ByteView bgra) {
  double sum = 0;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(rgba[i + c]) - bgra[i + 2 - c];
      sum += d * d;
    }
  }
  return sum;
}

void BM_TierBitrate(benchmark::State& state) {
  const ov::host::QualityTier tier =
      ov::host::quality_tier(static_cast<std::uint8_t>(state.range(0)), 0);
  const std::optional<ov::host::PictureSize> scaled =
      ov::host::scaled_size(kWidth, kHeight, tier.max_edge);
  const ov::host::PictureSize size = scaled.value_or(ov::host::PictureSize{kWidth, kHeight});
  ::unsetenv("OV_ENCODER");
  ov::bench::DesktopPicture desktop(kWidth, kHeight);
  std::uint64_t bytes = 0, key_bytes = 0, keys = 0, pixels = 0;
  double error = 0;
  for (auto _ : state) {
    auto encoder = ov::codec::H264Encoder::create(size.width, size.height, tier.kbps, kTierFps);
    auto decoder = ov::codec::H264Decoder::create();
    if (!encoder || !decoder) {
      state.SkipWithError("codec could not be made");
      return;
    }
    for (unsigned i = 0; i < kBusyPictures; ++i) {
      desktop.render(kScrollStep * i, kWidth / 2, kHeight / 4);
      const ov::Bytes source =
          scaled ? ov::host::scale_nearest(desktop.bgra(), kWidth, kHeight, size) : desktop.bgra();
      auto packets = encoder->encode(source, i * 1000 / 30);
      if (!packets) {
        state.SkipWithError("encode failed");
        return;
      }
      for (const auto& p : *packets) {
        bytes += p.data.size();
        if (p.key) {
          ++keys;
          key_bytes += p.data.size();
        }
        auto frames = decoder->decode(p.data);
        if (!frames) {
          state.SkipWithError("decode failed");
          return;
        }
        for (const auto& frame : *frames) {
          error += squared_error(frame.rgba, source);
          pixels += std::uint64_t{frame.width} * frame.height;
        }
      }
    }
  }
  const double seconds = static_cast<double>(state.iterations()) * kBusyPictures / kTierFps;
  state.SetLabel(fmt::format("{}x{} at {} kbit/s", size.width, size.height, tier.kbps));
  state.counters["kbps"] = static_cast<double>(bytes) * 8 / 1000 / seconds;
  state.counters["key_pictures"] =
      static_cast<double>(keys) / static_cast<double>(state.iterations());
  state.counters["key_kB"] =
      keys ? static_cast<double>(key_bytes) / 1000 / static_cast<double>(keys) : 0;
  const double mse = pixels ? error / (3.0 * static_cast<double>(pixels)) : 0;
  state.counters["psnr_db"] = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 0;
}

void BM_EncodeSystem(benchmark::State& state) { encode_stream(state, false); }
void BM_EncodeSoft(benchmark::State& state) { encode_stream(state, true); }

}  // namespace

// At least two seconds of pictures per run, so key pictures weigh as in a stream.
BENCHMARK(BM_EncodeSystem)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EncodeSoft)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TierBitrate)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
