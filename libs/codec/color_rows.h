#pragma once
// Row kernels of the colour conversion (private to the codec library). Each vector kernel
// converts the longest prefix of a row it can and returns how many pixels that is; the
// caller finishes the row with the scalar code, which defines the result.

#include <cstddef>
#include <cstdint>

namespace ov::codec::detail {

/// Luma of two BGRA rows and the chroma of the 2 × 2 blocks they form, from column 0 up to
/// the returned even count (≤ `w`).
std::size_t i420_row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                               std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* u,
                               std::uint8_t* v, std::size_t w);

/// RGBA of one or two luma rows sharing one chroma row (`y1`/`out1` null for a lone last
/// row), from column 0 up to the returned even count (≤ `w`).
std::size_t rgba_row_pair_avx2(const std::uint8_t* y0, const std::uint8_t* y1,
                               const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out0,
                               std::uint8_t* out1, std::size_t w);

/// Whether the conversions use the AVX2 kernels: true when the processor has AVX2, unless
/// `use_vector_kernels(false)` was called (tests run the scalar path that way).
bool avx2_enabled();

/// Turns the vector kernels off (false) or back on where the processor has them (true).
void use_vector_kernels(bool on);

}  // namespace ov::codec::detail
