/*
 * Checks the colour conversions byte for byte against plain per-pixel reference formulas. Each
 * comparison runs twice, with the vector kernels on and off, over even, odd and padded sizes and
 * over random and extreme inputs. Fixed cases cover black, white, cropping and buffers that are
 * too short or have too small a stride. Kernels flips a process-wide switch for one scope and
 * always turns the vector kernels back on when it ends.
 */
#include "codec/color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "codec/color_rows.h"

namespace ov::codec {
namespace {

// Straightforward per-pixel forms of the conversions; the library's row loops must agree
// with them byte for byte.
Bytes reference_i420(const Bytes& bgra, unsigned w, unsigned h, std::size_t stride) {
  // Odd sizes lose their last column or row, e.g. 33×17 gives 32×16 and 512 + 2 × 16 × 8 = 768
  // bytes.
  const unsigned ew = w & ~1u;
  const unsigned eh = h & ~1u;
  Bytes out(ew * eh + 2 * (ew / 2) * (eh / 2));
  auto px = [&](unsigned y, unsigned x, int c) { return int{bgra[y * stride + x * 4 + c]}; };
  for (unsigned y = 0; y < eh; ++y) {
    for (unsigned x = 0; x < ew; ++x) {
      // Studio-range luma in fixed point with 8 fraction bits. Black gives (128 >> 8) + 16 = 16,
      // and white gives ((66 + 129 + 25) × 255 + 128) >> 8 = 219, plus 16 = 235.
      out[y * ew + x] = static_cast<std::uint8_t>(
          ((66 * px(y, x, 2) + 129 * px(y, x, 1) + 25 * px(y, x, 0) + 128) >> 8) + 16);
    }
  }
  const std::size_t cs = (ew / 2) * (eh / 2);
  for (unsigned y = 0; y < eh; y += 2) {
    for (unsigned x = 0; x < ew; x += 2) {
      int s[3] = {0, 0, 0};
      for (int c = 0; c < 3; ++c) {
        // Chroma sums the 2 × 2 block, so the shift by 10 removes the coefficients' 8 fraction
        // bits plus the 2 bits of averaging four pixels.
        s[c] = px(y, x, c) + px(y, x + 1, c) + px(y + 1, x, c) + px(y + 1, x + 1, c);
      }
      const std::size_t at = (ew / 2) * (y / 2) + x / 2;
      // Source channel 0 is blue, so U weights blue positively and V (below) weights red.
      out[ew * eh + at] =
          static_cast<std::uint8_t>(((-38 * s[2] - 74 * s[1] + 112 * s[0] + 512) >> 10) + 128);
      out[ew * eh + cs + at] =
          static_cast<std::uint8_t>(((112 * s[2] - 94 * s[1] - 18 * s[0] + 512) >> 10) + 128);
    }
  }
  return out;
}

std::uint8_t ref_byte(float v) {
  // Clamps, then truncates toward zero, so the library's rows must truncate the same way.
  return static_cast<std::uint8_t>(static_cast<int>(std::clamp(v, 0.0f, 255.0f)));
}

Bytes reference_rgba(const I420View& p) {
  Bytes out(std::size_t{p.width} * p.height * 4);
  for (unsigned y = 0; y < p.height; ++y) {
    for (unsigned x = 0; x < p.width; ++x) {
      const int Y = p.y[y * p.y_stride + x];
      // One chroma sample serves a 2 × 2 block; for an odd width the last column reads chroma
      // column (w − 1) / 2.
      const int U = p.u[(y / 2) * p.u_stride + x / 2];
      const int V = p.v[(y / 2) * p.v_stride + x / 2];
      const float l = static_cast<float>(Y - 16) * 1.1643835f;
      std::uint8_t* o = &out[(std::size_t{y} * p.width + x) * 4];
      // Output is RGBA: red comes from V and blue (o[2]) from U.
      o[0] = ref_byte(l + 1.5960267f * static_cast<float>(V - 128));
      o[1] = ref_byte(l - 0.39176223f * static_cast<float>(U - 128) -
                      0.81296754f * static_cast<float>(V - 128));
      o[2] = ref_byte(l + 2.017232f * static_cast<float>(U - 128));
      o[3] = 255;
    }
  }
  return out;
}

// Seeded mt19937, so every run sees the same bytes.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(dist(gen));
  return out;
}

// Bytes drawn only from the values where sums and products of the vector kernels are
// largest or change sign, so any saturation or overflow there would show.
Bytes extreme_bytes(std::size_t n, unsigned seed) {
  static constexpr std::uint8_t kValues[] = {0, 1, 2, 127, 128, 129, 253, 254, 255};
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kValues) - 1);
  Bytes out(n);
  for (auto& b : out) b = kValues[pick(gen)];
  return out;
}

// Where two conversions differ, in few words (empty when equal): printing megabytes of
// pixels on a failure helps nobody.
std::string difference(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
  // Sizes are compared first, so mismatch can walk both buffers in step.
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin());
  if (g == got.end()) return {};
  return "byte " + std::to_string(g - got.begin()) + ": " + std::to_string(*g) +
         " != " + std::to_string(*w);
}

// Runs a scope with the vector kernels on or off; both paths must give the same bytes.
class Kernels {
 public:
  explicit Kernels(bool vector) { detail::use_vector_kernels(vector); }
  // Always restores the vector kernels, whichever path the scope used.
  ~Kernels() { detail::use_vector_kernels(true); }
  Kernels(const Kernels&) = delete;
  Kernels& operator=(const Kernels&) = delete;
};

constexpr bool kBothPaths[] = {true, false};

struct Size {
  unsigned w;
  unsigned h;
  unsigned pad;  // extra bytes per source row beyond w × 4
};

TEST(BgraToI420, MatchesReferenceOnEvenOddAndPaddedSizes) {
  const Size sizes[] = {{2, 2, 0}, {16, 8, 0},   {33, 17, 0}, {1365, 7, 0}, {64, 3, 12},
                        {3, 5, 4}, {100, 50, 0}, {18, 2, 0},  {30, 4, 4},   {1920, 32, 0}};
  for (const bool vector : kBothPaths) {
    const Kernels kernels(vector);
    for (const auto& s : sizes) {
      const std::size_t stride = std::size_t{s.w} * 4 + s.pad;
      for (const bool extreme : {false, true}) {
        // Seed derived from the size, so each size gets different but repeatable data.
        const unsigned seed = s.w * 31 + s.h;
        const Bytes bgra =
            extreme ? extreme_bytes(stride * s.h, seed) : random_bytes(stride * s.h, seed);
        EXPECT_EQ(difference(bgra_to_i420(bgra, s.w, s.h, stride),
                             reference_i420(bgra, s.w, s.h, stride)),
                  "")
            << s.w << "x" << s.h << " pad " << s.pad << (extreme ? " extreme" : " random")
            << (vector ? " vector" : " scalar");
      }
    }
  }
}

TEST(BgraToI420, OddPictureIsCroppedNotSheared) {
  // A 5×3 picture whose last column is a different colour: cropping keeps rows aligned,
  // so every kept pixel is black.
  Bytes bgra(5 * 3 * 4, 0);
  for (unsigned y = 0; y < 3; ++y) {
    // Column 4's colour channels are set to 255; alpha stays 0.
    for (int c = 0; c < 3; ++c) bgra[(y * 5 + 4) * 4 + c] = 255;
  }
  const Bytes out = bgra_to_i420(bgra, 5, 3);
  // 5×3 is cropped to 4×2: 8 luma bytes plus two 2×1 chroma planes.
  ASSERT_EQ(out.size(), 4u * 2 + 2 * 2 * 1);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], 16) << i;
}

TEST(BgraToI420, BlackWhiteAndTinyPictures) {
  struct Row {
    std::uint8_t value;
    std::uint8_t y;
  };
  for (const Row row : {Row{0, 16}, Row{255, 235}}) {
    const Bytes out = bgra_to_i420(Bytes(4 * 4 * 4, row.value), 4, 4);
    ASSERT_EQ(out.size(), 24u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], row.y) << int{row.value};
    for (std::size_t i = 16; i < 24; ++i) EXPECT_EQ(out[i], 128) << int{row.value};
  }
  // Width 1 crops to 0, and height 1 below does the same, so nothing is produced.
  EXPECT_TRUE(bgra_to_i420(Bytes(4 * 4, 0), 1, 4).empty());
  EXPECT_TRUE(bgra_to_i420(Bytes(4 * 4 * 4 - 1, 0), 4, 4).empty()) << "short buffer";
  EXPECT_TRUE(bgra_to_i420(Bytes(4 * 4 * 4, 0), 4, 4, 8).empty()) << "stride below a row";
  // Stride 20 is 16 pixel bytes plus 4 padding; 3 × 20 + 16 = 76 shows the last row needs only its
  // pixels.
  EXPECT_EQ(bgra_to_i420(Bytes(3 * 20 + 16, 0), 4, 4, 20).size(), 24u) << "last row unpadded";
  EXPECT_TRUE(bgra_to_i420(Bytes(4 * 4, 0), 4, 1).empty());
}

TEST(I420ToRgba, MatchesReferenceWithStridesAndOddSizes) {
  const Size sizes[] = {{2, 2, 0}, {8, 8, 0},  {7, 5, 3},  {33, 9, 16},
                        {1, 1, 0}, {64, 2, 0}, {17, 3, 1}, {1922, 33, 32}};
  for (const bool vector : kBothPaths) {
    const Kernels kernels(vector);
    for (const auto& s : sizes) {
      const std::size_t ys = s.w + s.pad;
      // Chroma holds (w + 1) / 2 columns and (h + 1) / 2 rows, so odd sizes keep a sample for the
      // last pixel.
      const std::size_t cs = (s.w + 1) / 2 + s.pad;
      const unsigned ch = (s.h + 1) / 2;
      const Bytes y = random_bytes(ys * s.h, s.w);
      const Bytes u = random_bytes(cs * ch, s.h + 7);
      const Bytes v = random_bytes(cs * ch, s.h + 13);
      // Fields in order: Y, U, V planes, their three strides, width, height.
      const I420View view{y.data(), u.data(), v.data(), ys, cs, cs, s.w, s.h};
      EXPECT_EQ(difference(i420_to_rgba(view), reference_rgba(view)), "")
          << s.w << "x" << s.h << (vector ? " vector" : " scalar");
    }
  }
}

// Every (Y, U, V) triple once: for each V, a 512 × 128 picture whose chroma column c holds
// U = c and whose 2 × 2 blocks, 64 to a column, hold the 256 luma values.
TEST(I420ToRgba, EveryInputTripleMatchesReference) {
  constexpr unsigned kW = 512;
  constexpr unsigned kH = 128;
  Bytes y(kW * kH);
  for (unsigned row = 0; row < kH; ++row) {
    // Rows 2k and 2k + 1 give a block the values 4k to 4k + 3; e.g. rows 2 and 3 hold 4, 5, 6, 7.
    for (unsigned x = 0; x < kW; ++x) y[row * kW + x] = static_cast<std::uint8_t>(2 * row + x % 2);
  }
  Bytes u(kW / 2 * kH / 2);
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(i % (kW / 2));
  // The vector kernels only: the scalar rows are the reference's own formulas.
  for (unsigned value = 0; value < 256; ++value) {
    const Bytes v(u.size(), static_cast<std::uint8_t>(value));
    const I420View view{y.data(), u.data(), v.data(), kW, kW / 2, kW / 2, kW, kH};
    // ASSERT stops at the first V that differs, keeping the output short.
    ASSERT_EQ(difference(i420_to_rgba(view), reference_rgba(view)), "") << "V " << value;
  }
}

TEST(I420ToRgba, BlackAndWhite) {
  struct Row {
    std::uint8_t y;
    std::uint8_t rgb;
  };
  for (const Row row : {Row{16, 0}, Row{235, 255}}) {
    const Bytes y(4, row.y);
    const Bytes c(1, 128);
    // A 2 × 2 picture whose single 128 byte serves as both U and V, so luma alone decides the
    // colour.
    const Bytes out = i420_to_rgba(I420View{y.data(), c.data(), c.data(), 2, 1, 1, 2, 2});
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Every fourth byte is alpha and must be 255.
      EXPECT_EQ(out[i], i % 4 == 3 ? 255 : row.rgb) << int{row.y} << " at " << i;
    }
  }
}

}  // namespace
}  // namespace ov::codec
