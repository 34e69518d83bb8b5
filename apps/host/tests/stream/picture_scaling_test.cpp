#include "host/stream/picture_scaling.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "host/stream/quality_tier.h"

namespace ov::host {
namespace {

TEST(PictureScalingTest, TargetSizesOfTheTiers) {
  struct Row {
    std::uint32_t width, height;
    std::optional<std::uint32_t> edge;
    std::optional<PictureSize> want;
  };
  const std::vector<Row> rows = {
      {3840, 2160, 1920, PictureSize{1920, 1080}},
      {2560, 1600, 1280, PictureSize{1280, 800}},
      {1366, 768, 1280, PictureSize{1280, 718}},
      {1920, 1080, 1920, std::nullopt},  // at the edge: not scaled
      {1080, 1920, 1920, std::nullopt},
      {7680, 4320, std::nullopt, std::nullopt},  // no edge never scales
      {4000, 4, 1000, PictureSize{1000, 2}},     // a side below 3 becomes 2
      {2000, 1, 1000, PictureSize{1000, 2}},
      {4000, 1002, 1000, PictureSize{1000, 250}},  // 250.5 truncated, then even
  };
  for (const auto& row : rows) {
    EXPECT_EQ(scaled_size(row.width, row.height, row.edge), row.want)
        << row.width << "x" << row.height << " edge " << row.edge.value_or(0);
  }
}

TEST(PictureScalingTest, TheFactorIsSinglePrecision) {
  // 1280/2128 in single precision, times 2128, lands just below 1280: truncated to 1279 and
  // made even. Double precision would give exactly 1280.
  EXPECT_EQ(scaled_size(2128, 1000, 1280), (PictureSize{1278, 600}));
  const double in_double = 2128.0 * (1280.0 / 2128.0);
  EXPECT_EQ(static_cast<std::uint32_t>(in_double), 1280u);
  // And the other way round: single precision reaches 1280 where double stays below.
  EXPECT_EQ(scaled_size(2139, 1000, 1280)->width, 1280u);
  EXPECT_EQ(static_cast<std::uint32_t>(2139.0 * (1280.0 / 2139.0)), 1279u);
}

TEST(PictureScalingTest, NearestNeighbourPicksSourcePixelsByIntegerIndex) {
  // A 5x3 source whose every pixel names its own column and row.
  const std::uint32_t w = 5, h = 3;
  Bytes source(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = source.data() + (y * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 0x77;
      p[3] = 0xff;
    }
  }
  const PictureSize target{2, 2};
  const Bytes out = scale_nearest(source, w, h, target);
  ASSERT_EQ(out.size(), 2u * 2u * 4u);
  // Column x takes x*5/2 → 0, 2; row y takes y*3/2 → 0, 1.
  const std::uint8_t want[2][2][2] = {{{0, 0}, {2, 0}}, {{0, 1}, {2, 1}}};
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 2; ++x) {
      const std::uint8_t* p = out.data() + (y * 2 + x) * 4;
      EXPECT_EQ(p[0], want[y][x][0]) << x << "," << y;
      EXPECT_EQ(p[1], want[y][x][1]) << x << "," << y;
      EXPECT_EQ(p[2], 0x77);
      EXPECT_EQ(p[3], 0xff);
    }
  }
  EXPECT_TRUE(scale_nearest(ByteView(source).first(10), w, h, target).empty());
}

TEST(QualityTierTest, LevelsAndTheTopTierRate) {
  struct Row {
    std::uint8_t level;
    std::uint32_t configured;
    QualityTier want;
  };
  const std::vector<Row> rows = {
      {0, 5000, {0, "流畅", 2000, 1280}},          {1, 5000, {1, "均衡", 5000, 1920}},
      {2, 5000, {2, "高清", 8000, 2560}},          {3, 20000, {3, "原画", 20000, std::nullopt}},
      {3, 8000, {3, "原画", 12000, std::nullopt}}, {3, 12000, {3, "原画", 12000, std::nullopt}},
      {4, 20000, {1, "均衡", 5000, 1920}},         {7, 20000, {1, "均衡", 5000, 1920}},
      {255, 0, {1, "均衡", 5000, 1920}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(quality_tier(row.level, row.configured), row.want)
        << int(row.level) << " " << row.configured;
  }
  EXPECT_EQ(requested_fps(0), 30);
  EXPECT_EQ(requested_fps(1), 1);
  EXPECT_EQ(requested_fps(100), 100);
}

}  // namespace
}  // namespace ov::host
