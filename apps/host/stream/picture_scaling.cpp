/*
 * Shrinks BGRA pictures so that their larger edge fits a maximum, by nearest-neighbour sampling.
 * scaled_size picks the even target size, or none when no scaling is needed, and scale_nearest
 * fills a caller-kept buffer so it can be reused.
 */
#include "host/stream/picture_scaling.h"

#include <cstring>
#include <limits>
#include <vector>

namespace ov::host {

namespace {

// Truncates side × factor and clears the low bit, so a result below 3 becomes 2. For example, 1921
// × 0.5 = 960.5 gives 960, and 1.4 gives 2.
std::uint32_t scaled_side(std::uint32_t side, float factor) {
  const float exact = static_cast<float>(side) * factor;
  std::uint32_t whole;
  if (!(exact > 0.0f)) {
    whole = 0;
  } else if (exact >= 4294967296.0f) {
    whole = std::numeric_limits<std::uint32_t>::max();
  } else {
    whole = static_cast<std::uint32_t>(exact);
  }
  return whole < 3 ? 2 : whole & ~std::uint32_t{1};
}

}  // namespace

std::optional<PictureSize> scaled_size(std::uint32_t width, std::uint32_t height,
                                       std::optional<std::uint32_t> max_edge) {
  const std::uint32_t larger = width > height ? width : height;
  // Both edges use one factor, so the aspect ratio is kept.
  if (!max_edge || larger <= *max_edge) return std::nullopt;
  const float factor = static_cast<float>(*max_edge) / static_cast<float>(larger);
  return PictureSize{scaled_side(width, factor), scaled_side(height, factor)};
}

Bytes scale_nearest(ByteView bgra, std::uint32_t width, std::uint32_t height, PictureSize target) {
  Bytes out;
  scale_nearest(bgra, width, height, target, out);
  return out;
}

void scale_nearest(ByteView bgra, std::uint32_t width, std::uint32_t height, PictureSize target,
                   Bytes& out) {
  const std::uint64_t source_row = std::uint64_t{width} * 4;
  // Zero sizes, or input shorter than width × height × 4 bytes, leave `out` empty.
  if (width == 0 || height == 0 || target.width == 0 || target.height == 0 ||
      bgra.size() < source_row * height) {
    out.clear();
    return;
  }
  // Source byte offset of each target column, worked out once for all rows.
  std::vector<std::size_t> columns(target.width);
  for (std::uint64_t x = 0; x < target.width; ++x) {
    // Width 1920 scaled to 960 maps column x = 1 to source pixel 2, at byte offset 8.
    columns[x] = static_cast<std::size_t>(x * width / target.width * 4);
  }
  out.resize(std::size_t{target.width} * target.height * 4);
  std::uint8_t* to = out.data();
  for (std::uint64_t y = 0; y < target.height; ++y) {
    const std::uint8_t* row = bgra.data() + (y * height / target.height) * source_row;
    for (const std::size_t column : columns) {
      std::memcpy(to, row + column, 4);
      to += 4;
    }
  }
}

}  // namespace ov::host
