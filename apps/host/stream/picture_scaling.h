#pragma once
// Bringing a captured picture to the size a stream encodes at: scaled down by nearest
// neighbour when its larger side exceeds the quality tier's longest edge, else used as it
// is (the encoder itself crops an odd size to the even size below it).

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace ov::host {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

/// The size a `width` × `height` picture is scaled to, or nullopt when it is not scaled (no
/// `max_edge`, or the larger side at or below it). The factor max_edge / larger side is a
/// 32-bit float and each side × factor is computed in 32-bit float, truncated (clamped to
/// 0..2^32 − 1), then made even: 2 below 3, else the even number at or below it. Single
/// precision is part of the contract: 2128 px at edge 1280 gives 1278, not 1280.
std::optional<PictureSize> scaled_size(std::uint32_t width, std::uint32_t height,
                                       std::optional<std::uint32_t> max_edge);

/// Nearest-neighbour scaling of a BGRA picture (rows of width × 4 bytes) to `target`: target
/// row y takes source row y × height / target height, column x likewise, in integer
/// arithmetic. Result: target width × height × 4 bytes. A source shorter than
/// width × height × 4 bytes (or an empty size) gives an empty result.
Bytes scale_nearest(ByteView bgra, std::uint32_t width, std::uint32_t height, PictureSize target);

/// The same into `out`, resized to the result's size: a stream scaling picture after picture
/// keeps one buffer instead of allocating megabytes each time.
void scale_nearest(ByteView bgra, std::uint32_t width, std::uint32_t height, PictureSize target,
                   Bytes& out);

}  // namespace ov::host
