// A page's declared shape: what is accepted, and which pixels a rounded box covers.

#include "desktop/shell/window_shape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace ov::desktop {
namespace {

using json = nlohmann::ordered_json;

// Boxes are half-open: a box at x=8 with width 64 covers columns 8 to 71.
bool covers(const std::vector<ShapeRect>& rects, int x, int y) {
  for (const auto& r : rects) {
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  }
  return false;
}

// Rejected cases include a lone object, a box without r, a negative x, a width of 0.5, a height of
// 16385, a string coordinate and a bare number. Fractions such as 8.5 are accepted.
TEST(WindowShape, OnlyArraysOfBoxesWithFiniteCoordinatesInRangeAreAccepted) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"([])", true},
      {R"([{"x":8,"y":8,"w":64,"h":64,"r":32}])", true},
      {R"([{"x":8.5,"y":80,"w":168,"h":190.25,"r":8}])", true},
      {R"({"x":8,"y":8,"w":64,"h":64,"r":32})", false},
      {R"([{"x":8,"y":8,"w":64,"h":64}])", false},
      {R"([{"x":-1,"y":8,"w":64,"h":64,"r":0}])", false},
      {R"([{"x":8,"y":8,"w":0.5,"h":64,"r":0}])", false},
      {R"([{"x":8,"y":8,"w":64,"h":16385,"r":0}])", false},
      {R"([{"x":"8","y":8,"w":64,"h":64,"r":0}])", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_shape(json::parse(c.text)).has_value(), c.accepted) << c.text;
  }
  // Seventeen boxes are one too many.
  json many = json::array();
  for (int i = 0; i < 17; ++i) many.push_back({{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"r", 0}});
  EXPECT_FALSE(parse_shape(many).has_value());
  // The radius is held to half the shorter side.
  const auto held = parse_shape(json::parse(R"([{"x":0,"y":0,"w":10,"h":20,"r":99}])"));
  ASSERT_TRUE(held.has_value());
  // The shorter side is 10, so a radius of 99 becomes 5.
  EXPECT_EQ(held->front().radius, 5);
}

// A circle centred near (40,40) with radius 32. The point (16,16) lies about 34 from the centre
// and is left out, while (18,18), about 31 away, is covered.
TEST(WindowShape, ACircleCoversItsInsideButNotTheCornersOfItsSquare) {
  const ShapeArea ball{8, 8, 64, 64, 32};
  const auto rects = shape_rects(std::span(&ball, 1));
  const struct {
    int x;
    int y;
    bool inside;
  } points[] = {
      {40, 40, true}, {8, 40, true},  {71, 40, true},  {40, 8, true},   {40, 71, true},
      {8, 8, false},  {71, 8, false}, {8, 71, false},  {71, 71, false}, {16, 16, false},
      {18, 18, true}, {7, 40, false}, {72, 40, false}, {40, 72, false}, {60, 60, true},
  };
  for (const auto& p : points) {
    EXPECT_EQ(covers(rects, p.x, p.y), p.inside) << p.x << "," << p.y;
  }
  // Square boxes stay one rectangle.
  const ShapeArea box{0, 80, 168, 190, 0};
  // A radius of 0 gives back the box as a single rectangle.
  EXPECT_EQ(shape_rects(std::span(&box, 1)), (std::vector<ShapeRect>{{0, 80, 168, 190}}));
}

}  // namespace
}  // namespace ov::desktop
