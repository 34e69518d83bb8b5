// AVX2 forms of the colour conversion rows. They compute exactly the per-pixel formulas of
// color.cpp: integer sums for BGRA→I420, and for I420→RGBA the same single-precision
// multiplications and additions in the same order (no fused multiply-add is enabled here,
// so every rounding step is the scalar code's), then truncation and clamping to a byte.

#include <immintrin.h>

#include "codec/color_rows.h"

// Everything below is compiled for AVX2; color.cpp calls it only after checking the
// processor. The headers come first so that no inline code they share with other files is
// built for AVX2 here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

namespace ov::codec::detail {

namespace {

// Luma of 16 pixels as 16-bit values in pixel order. pmaddubsw multiplies unsigned by
// signed bytes and 129 is no signed byte, so the coefficients (25, 129, 66, 0) take the
// unsigned side and the pixels the signed one, biased by −128: the sums then hold
// 25B + 129G + 66R − 220 × 128, which fits 16 bits, and the bias goes back with the
// rounding constant.
inline __m256i luma16(__m256i p0, __m256i p1) {
  const __m256i k = _mm256_set1_epi32(0x00428119);  // B×25 + G×129, R×66 + A×0
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i s0 = _mm256_maddubs_epi16(k, _mm256_xor_si256(p0, bias));
  const __m256i s1 = _mm256_maddubs_epi16(k, _mm256_xor_si256(p1, bias));
  // hadd leaves pixels 0-3, 8-11 | 4-7, 12-15; the qword permute restores the order.
  __m256i sum = _mm256_permute4x64_epi64(_mm256_hadd_epi16(s0, s1), 0xD8);
  // ((x + 128) >> 8) + 16 == (x + 128 + 16 × 256) >> 8; the total lies in 0..65535.
  sum = _mm256_add_epi16(sum, _mm256_set1_epi16(220 * 128 + 128 + (16 << 8)));
  return _mm256_srli_epi16(sum, 8);
}

inline __m256i chroma_per_pixel(__m256i p, __m256i k) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(p, k), _mm256_set1_epi16(1));
}

// One chroma component of the 8 blocks under 16 pixels of two rows, as 32-bit values in
// block order: per pixel c_b×B + c_g×G + c_r×R (each coefficient fits a signed byte and
// no pair sum saturates), summed over the block, then ((Σ + 512) >> 10) + 128.
inline __m256i chroma8(__m256i t0, __m256i t1, __m256i b0, __m256i b1, __m256i k) {
  const __m256i c0 = _mm256_add_epi32(chroma_per_pixel(t0, k), chroma_per_pixel(b0, k));
  const __m256i c1 = _mm256_add_epi32(chroma_per_pixel(t1, k), chroma_per_pixel(b1, k));
  __m256i sum = _mm256_permute4x64_epi64(_mm256_hadd_epi32(c0, c1), 0xD8);
  sum = _mm256_add_epi32(sum, _mm256_set1_epi32(512 + (128 << 10)));
  return _mm256_srai_epi32(sum, 10);
}

}  // namespace

std::size_t i420_row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                               std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* u,
                               std::uint8_t* v, std::size_t w) {
  // Bytes per pixel B, G, R, A; coefficients as one little-endian 32-bit word.
  const __m256i k_u = _mm256_set1_epi32(static_cast<int>(0x00DAB670));  // 112, -74, -38, 0
  const __m256i k_v = _mm256_set1_epi32(static_cast<int>(0x0070A2EE));  // -18, -94, 112, 0
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 3, 6, 7);
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const auto* pt = reinterpret_cast<const __m256i*>(top + 4 * x);
    const auto* pb = reinterpret_cast<const __m256i*>(bottom + 4 * x);
    const __m256i t0 = _mm256_loadu_si256(pt);
    const __m256i t1 = _mm256_loadu_si256(pt + 1);
    const __m256i b0 = _mm256_loadu_si256(pb);
    const __m256i b1 = _mm256_loadu_si256(pb + 1);
    // Both rows' 16-bit luma packed to bytes: top 0-7, bottom 0-7 | top 8-15, bottom 8-15.
    const __m256i luma =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(luma16(t0, t1), luma16(b0, b1)), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), _mm256_castsi256_si128(luma));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), _mm256_extracti128_si256(luma, 1));
    // U 0-3, V 0-3 | U 4-7, V 4-7 as 32-bit groups of bytes, gathered to U 0-7, V 0-7.
    const __m256i uv16 =
        _mm256_packs_epi32(chroma8(t0, t1, b0, b1, k_u), chroma8(t0, t1, b0, b1, k_v));
    const __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uv16, uv16), order);
    const __m128i low = _mm256_castsi256_si128(uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(low, low));
  }
  return x;
}

namespace {

struct ChromaTerms {
  __m256 rv, gu, gv, bu;
};

// The chroma products of 8 pixels whose chroma bytes are the 8 low bytes of `u8`, `v8`.
inline ChromaTerms chroma_terms(__m128i u8, __m128i v8) {
  const __m256i bias = _mm256_set1_epi32(128);
  const __m256 cu = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(u8), bias));
  const __m256 cv = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(v8), bias));
  return {
      _mm256_mul_ps(_mm256_set1_ps(1.5960267f), cv), _mm256_mul_ps(_mm256_set1_ps(0.39176223f), cu),
      _mm256_mul_ps(_mm256_set1_ps(0.81296754f), cv), _mm256_mul_ps(_mm256_set1_ps(2.017232f), cu)};
}

// RGBA of 8 pixels with luma bytes in the 8 low bytes of `y8`, stored to `out`.
inline void rgba8(__m128i y8, const ChromaTerms& c, std::uint8_t* out) {
  const __m256 l = _mm256_mul_ps(
      _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(y8), _mm256_set1_epi32(16))),
      _mm256_set1_ps(1.1643835f));
  const __m256i r = _mm256_cvttps_epi32(_mm256_add_ps(l, c.rv));
  const __m256i g = _mm256_cvttps_epi32(_mm256_sub_ps(_mm256_sub_ps(l, c.gu), c.gv));
  const __m256i b = _mm256_cvttps_epi32(_mm256_add_ps(l, c.bu));
  // Saturating packs clamp to 0..255: R0-3 G0-3 B0-3 A0-3 | R4-7 ... per lane, then
  // a byte shuffle interleaves each lane to R G B A per pixel.
  const __m256i rg = _mm256_packs_epi32(r, g);
  const __m256i ba = _mm256_packs_epi32(b, _mm256_set1_epi32(255));
  const __m256i planar = _mm256_packus_epi16(rg, ba);
  const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                              0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(planar, interleave));
}

}  // namespace

std::size_t rgba_row_pair_avx2(const std::uint8_t* y0, const std::uint8_t* y1,
                               const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out0,
                               std::uint8_t* out1, std::size_t w) {
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    // Each chroma byte serves two neighbouring pixels.
    const __m128i u16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
    const __m128i v16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
    const __m128i uu = _mm_unpacklo_epi8(u16, u16);
    const __m128i vv = _mm_unpacklo_epi8(v16, v16);
    const ChromaTerms left = chroma_terms(uu, vv);
    const ChromaTerms right = chroma_terms(_mm_srli_si128(uu, 8), _mm_srli_si128(vv, 8));
    const __m128i l0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + x));
    rgba8(l0, left, out0 + 4 * x);
    rgba8(_mm_srli_si128(l0, 8), right, out0 + 4 * x + 32);
    if (y1 != nullptr) {
      const __m128i l1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y1 + x));
      rgba8(l1, left, out1 + 4 * x);
      rgba8(_mm_srli_si128(l1, 8), right, out1 + 4 * x + 32);
    }
  }
  return x;
}

}  // namespace ov::codec::detail

#if defined(__clang__)
#pragma clang attribute pop
#endif
