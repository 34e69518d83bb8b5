#pragma once
// BT.601 video-range colour conversion between packed 4-byte pixels and planar 4:2:0.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace ov::codec {

/// Converts a BGRA picture (B, G, R, A per pixel, rows top to bottom, `stride` bytes per
/// row; 0 means width × 4) into one I420 buffer: Y plane, then U, then V. An odd width or
/// height is cropped to the even size below it (the last column/row is dropped, rows keep
/// their source stride, so the picture is not sheared). The result holds
/// w × h + 2 × (w/2) × (h/2) bytes for the even w, h; empty when either is below 2, when
/// `stride` is below w × 4 or when `bgra` is shorter than (h − 1) × stride + w × 4 bytes.
Bytes bgra_to_i420(ByteView bgra, unsigned width, unsigned height, std::size_t stride = 0);

/// The bytes of an I420 picture of the even size at or below width × height (0 when either
/// is below 2).
std::size_t i420_size(unsigned width, unsigned height);

/// The same conversion into `out`, which must hold exactly i420_size(width, height) bytes:
/// a caller converting picture after picture keeps one buffer. False (and `out` untouched)
/// where the other form gives an empty result, or when `out` has another size.
bool bgra_to_i420(ByteView bgra, unsigned width, unsigned height, std::size_t stride,
                  std::span<std::uint8_t> out);

/// One 4:2:0 picture as planes with their own row strides (chroma at (y/2, x/2)).
struct I420View {
  const std::uint8_t* y;
  const std::uint8_t* u;
  const std::uint8_t* v;
  std::size_t y_stride;
  std::size_t u_stride;
  std::size_t v_stride;
  unsigned width;
  unsigned height;
};

/// Converts a 4:2:0 picture to packed RGBA (A = 255), width × height × 4 bytes. Works for
/// odd sizes: the last column/row uses the chroma of its block.
Bytes i420_to_rgba(const I420View& picture);

/// The same into `out`, which must hold exactly width × height × 4 bytes. `scratch` is room
/// for the work that a caller converting picture after picture keeps between them (it grows
/// to 2 × width bytes once), so nothing is allocated per picture.
void i420_to_rgba(const I420View& picture, std::span<std::uint8_t> out, Bytes& scratch);

}  // namespace ov::codec
