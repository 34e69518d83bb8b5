#include "codec/color.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>

#include "codec/color_rows.h"

namespace ov::codec {

// The scalar loops below define the result and serve processors without AVX2 and the
// ends of rows; they run over whole rows with no branches inside so that g++ vectorises
// them too. The AVX2 kernels (color_avx2.cpp) do the same arithmetic 16 pixels at a time.

namespace {

// Indices are size_t: an unsigned index that might wrap stops g++ from vectorising.
void luma_row(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::size_t w) {
  for (std::size_t x = 0; x < w; ++x) {
    const int b = src[4 * x];
    const int g = src[4 * x + 1];
    const int r = src[4 * x + 2];
    dst[x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  }
}

void chroma_row(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
                std::uint8_t* __restrict u, std::uint8_t* __restrict v, std::size_t half_w) {
  for (std::size_t x = 0; x < half_w; ++x) {
    const std::size_t o = 8 * x;
    const int sb = top[o] + top[o + 4] + bottom[o] + bottom[o + 4];
    const int sg = top[o + 1] + top[o + 5] + bottom[o + 1] + bottom[o + 5];
    const int sr = top[o + 2] + top[o + 6] + bottom[o + 2] + bottom[o + 6];
    u[x] = static_cast<std::uint8_t>(((-38 * sr - 74 * sg + 112 * sb + 512) >> 10) + 128);
    v[x] = static_cast<std::uint8_t>(((112 * sr - 94 * sg - 18 * sb + 512) >> 10) + 128);
  }
}

// Clamping to 0..255 and then truncating equals truncating and then clamping the integer
// (every value here lies far inside the int range); the integer form vectorises better.
inline std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::min(std::max(static_cast<int>(value), 0), 255));
}

inline void rgba_pixel(int y, int u, int v, std::uint8_t* out) {
  const float l = static_cast<float>(y - 16) * 1.1643835f;
  const float cu = static_cast<float>(u - 128);
  const float cv = static_cast<float>(v - 128);
  out[0] = to_byte(l + 1.5960267f * cv);
  out[1] = to_byte(l - 0.39176223f * cu - 0.81296754f * cv);
  out[2] = to_byte(l + 2.017232f * cu);
  out[3] = 255;
}

// Chroma is first widened to one sample per pixel so that the pixel loop reads three
// contiguous rows; the vectoriser handles that shape, not the x / 2 gather.
void widen_row(const std::uint8_t* __restrict half, std::uint8_t* __restrict full, std::size_t w) {
  for (std::size_t x = 0; x < w; ++x) full[x] = half[x / 2];
}

void rgba_row(const std::uint8_t* __restrict y, const std::uint8_t* __restrict u,
              const std::uint8_t* __restrict v, std::uint8_t* __restrict out, std::size_t w) {
  for (std::size_t x = 0; x < w; ++x) rgba_pixel(y[x], u[x], v[x], out + 4 * x);
}

bool cpu_has_avx2() {
  __builtin_cpu_init();  // this may run during static initialisation, before libgcc's own
  return __builtin_cpu_supports("avx2");
}

std::atomic<bool> vector_kernels{cpu_has_avx2()};

}  // namespace

bool detail::avx2_enabled() { return vector_kernels.load(std::memory_order_relaxed); }

void detail::use_vector_kernels(bool on) {
  vector_kernels.store(on && cpu_has_avx2(), std::memory_order_relaxed);
}

std::size_t i420_size(unsigned width, unsigned height) {
  const std::size_t w = width & ~1u;
  const std::size_t h = height & ~1u;
  if (w < 2 || h < 2) return 0;
  return w * h + 2 * (w / 2) * (h / 2);
}

Bytes bgra_to_i420(ByteView bgra, unsigned width, unsigned height, std::size_t stride) {
  Bytes out(i420_size(width, height));
  if (!bgra_to_i420(bgra, width, height, stride, out)) return {};
  return out;
}

bool bgra_to_i420(ByteView bgra, unsigned width, unsigned height, std::size_t stride,
                  std::span<std::uint8_t> out) {
  if (stride == 0) stride = static_cast<std::size_t>(width) * 4;
  const unsigned w = width & ~1u;
  const unsigned h = height & ~1u;
  if (w < 2 || h < 2 || out.size() != i420_size(width, height)) return false;
  // A short buffer or overlapping rows would read past the caller's picture.
  if (stride < std::size_t{w} * 4 || bgra.size() < (h - 1) * stride + std::size_t{w} * 4) {
    return false;
  }
  const std::size_t y_size = static_cast<std::size_t>(w) * h;
  const std::size_t c_size = static_cast<std::size_t>(w / 2) * (h / 2);
  std::uint8_t* y_plane = out.data();
  std::uint8_t* u_plane = y_plane + y_size;
  std::uint8_t* v_plane = u_plane + c_size;
  const bool avx2 = detail::avx2_enabled();
  // Two source rows at a time, so each row is read from memory once for luma and chroma.
  for (unsigned pair = 0; pair < h / 2; ++pair) {
    const std::uint8_t* top = bgra.data() + 2 * pair * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* y_top = y_plane + 2 * static_cast<std::size_t>(pair) * w;
    std::uint8_t* y_bottom = y_top + w;
    std::uint8_t* u = u_plane + static_cast<std::size_t>(pair) * (w / 2);
    std::uint8_t* v = v_plane + static_cast<std::size_t>(pair) * (w / 2);
    const std::size_t done =
        avx2 ? detail::i420_row_pair_avx2(top, bottom, y_top, y_bottom, u, v, w) : 0;
    luma_row(top + 4 * done, y_top + done, w - done);
    luma_row(bottom + 4 * done, y_bottom + done, w - done);
    chroma_row(top + 4 * done, bottom + 4 * done, u + done / 2, v + done / 2, (w - done) / 2);
  }
  return true;
}

Bytes i420_to_rgba(const I420View& picture) {
  Bytes out(std::size_t{picture.width} * picture.height * 4);
  Bytes scratch;
  i420_to_rgba(picture, out, scratch);
  return out;
}

void i420_to_rgba(const I420View& picture, std::span<std::uint8_t> out, Bytes& scratch) {
  const std::size_t w = picture.width;
  const std::size_t row_bytes = w * 4;
  assert(out.size() == row_bytes * picture.height);
  if (scratch.size() < 2 * w) scratch.resize(2 * w);
  std::uint8_t* wide_u = scratch.data();
  std::uint8_t* wide_v = scratch.data() + w;
  const bool avx2 = detail::avx2_enabled();
  // Two rows at a time share one chroma row; a last odd row goes alone.
  for (unsigned row = 0; row < picture.height; row += 2) {
    const bool pair = row + 1 < picture.height;
    const std::uint8_t* y0 = picture.y + row * picture.y_stride;
    const std::uint8_t* y1 = pair ? y0 + picture.y_stride : nullptr;
    const std::uint8_t* u = picture.u + (row / 2) * picture.u_stride;
    const std::uint8_t* v = picture.v + (row / 2) * picture.v_stride;
    std::uint8_t* out0 = out.data() + row * row_bytes;
    std::uint8_t* out1 = pair ? out0 + row_bytes : nullptr;
    const std::size_t done = avx2 ? detail::rgba_row_pair_avx2(y0, y1, u, v, out0, out1, w) : 0;
    if (done == w) continue;
    // done is even, so the rest of the row starts on a chroma sample of its own.
    widen_row(u + done / 2, wide_u, w - done);
    widen_row(v + done / 2, wide_v, w - done);
    rgba_row(y0 + done, wide_u, wide_v, out0 + 4 * done, w - done);
    if (pair) rgba_row(y1 + done, wide_u, wide_v, out1 + 4 * done, w - done);
  }
}

}  // namespace ov::codec
