#pragma once
// Reading back the preview's JPEG pictures in the session's tests.

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

namespace ov::desktop::testing {

/// A decoded picture, 3 bytes a pixel.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  /// 0xRRGGBB at (x, y).
  std::uint32_t at(int x, int y) const {
    const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
};

inline std::optional<RgbPicture> decode_jpeg(std::span<const std::uint8_t> jpeg) {
  tjhandle handle = tjInitDecompress();
  RgbPicture out;
  int subsampling = 0, colourspace = 0;
  bool ok = tjDecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                                &out.width, &out.height, &subsampling, &colourspace) == 0;
  if (ok) {
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    ok = tjDecompress2(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                       out.pixels.data(), out.width, 0, out.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  return out;
}

/// Whether each channel of `got` is within `tolerance` of `want` (both 0xRRGGBB).
inline bool near_rgb(std::uint32_t got, std::uint32_t want, int tolerance) {
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>(got >> shift & 0xff);
    const int b = static_cast<int>(want >> shift & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

/// The colour bars the tests draw: four vertical bars of equal width.
inline constexpr std::uint32_t kBarColours[4] = {0xc03020, 0x20a040, 0x3050c0, 0xe0e0e0};

/// Whether `picture` shows the bars (sampled mid-bar, mid-height) within `tolerance`.
inline bool shows_bars(const RgbPicture& picture, int tolerance) {
  for (int i = 0; i < 4; ++i) {
    const int x = picture.width * i / 4 + picture.width / 8;
    if (!near_rgb(picture.at(x, picture.height / 2), kBarColours[i], tolerance)) return false;
  }
  return true;
}

}  // namespace ov::desktop::testing
