#pragma once
// Internal to the shell: the shape of a see-through window, as its page declares it (rounded
// boxes in the page's pixels). Where the screen cannot blend the window's see-through pixels
// (no compositing manager, or a visual without alpha) the window is cut to that shape; the
// pointer passes through everywhere outside it.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace ov::desktop {

/// A box with rounded corners: its top-left corner, size and corner radius, in logical pixels.
struct ShapeArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double radius = 0;
};

/// A pixel rectangle of a shape.
struct ShapeRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ShapeRect&) const = default;
};

/// The areas of a page's shape message: an array of at most 16 objects {x, y, w, h, r} of
/// finite numbers, each box at least one pixel wide and high, within 0…16384; the radius is
/// limited to half the shorter side. None when `areas` is anything else.
std::optional<std::vector<ShapeArea>> parse_shape(const nlohmann::ordered_json& areas);

/// The pixels `areas` cover, as rectangles: row by row, the pixels whose centre lies inside
/// a box (rows of equal extent merged).
std::vector<ShapeRect> shape_rects(std::span<const ShapeArea> areas);

/// Gives `window` the shape of `areas` for the pointer, and for its look too where the screen
/// does not composite it with alpha. Call on the event loop; again when compositing starts or
/// stops.
void apply_window_shape(GtkWidget* window, std::span<const ShapeArea> areas);

}  // namespace ov::desktop
