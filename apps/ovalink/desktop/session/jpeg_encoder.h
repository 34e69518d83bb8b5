#pragma once
// JPEG encoding of RGBA pictures for the viewer page (libjpeg-turbo behind this header).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace ov::desktop {

/// Appends the JPEG image of `rgba` (width × height pixels, 4 bytes each, rows top to
/// bottom) at `quality` (1..100, 4:2:0 chroma) to `out`. Error: "JPEG 编码失败：{}" with
/// the encoder's message (also for a pixel buffer smaller than the size says); `out` is
/// then unchanged.
[[nodiscard]] std::expected<void, std::string> append_jpeg(std::vector<std::uint8_t>& out,
                                                           std::span<const std::uint8_t> rgba,
                                                           std::uint16_t width,
                                                           std::uint16_t height, int quality);

}  // namespace ov::desktop
