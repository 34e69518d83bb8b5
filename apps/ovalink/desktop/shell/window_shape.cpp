#include "desktop/shell/window_shape.h"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

namespace ov::desktop {
namespace {

constexpr std::size_t kMaxAreas = 16;
constexpr double kMaxCoordinate = 16384;

std::optional<double> coordinate(const nlohmann::ordered_json& area, const char* key) {
  const auto it = area.find(key);
  if (it == area.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < 0 || value > kMaxCoordinate) return std::nullopt;
  return value;
}

/// How far row `row` (its pixel centre) of a box `height` high stays inside its left and
/// right edges, for corners of `radius`.
double row_inset(double row, double height, double radius) {
  const double centre = row + 0.5;
  double into_corner = 0;
  if (centre < radius) {
    into_corner = radius - centre;
  } else if (centre > height - radius) {
    into_corner = centre - (height - radius);
  } else {
    return 0;
  }
  return radius - std::sqrt(std::max(0.0, radius * radius - into_corner * into_corner));
}

}  // namespace

std::optional<std::vector<ShapeArea>> parse_shape(const nlohmann::ordered_json& areas) {
  if (!areas.is_array() || areas.size() > kMaxAreas) return std::nullopt;
  std::vector<ShapeArea> out;
  for (const auto& area : areas) {
    if (!area.is_object()) return std::nullopt;
    const auto x = coordinate(area, "x");
    const auto y = coordinate(area, "y");
    const auto w = coordinate(area, "w");
    const auto h = coordinate(area, "h");
    const auto r = coordinate(area, "r");
    if (!x || !y || !w || !h || !r || *w < 1 || *h < 1) return std::nullopt;
    out.push_back(ShapeArea{*x, *y, *w, *h, std::min(*r, std::min(*w, *h) / 2)});
  }
  return out;
}

std::vector<ShapeRect> shape_rects(std::span<const ShapeArea> areas) {
  std::vector<ShapeRect> out;
  for (const auto& area : areas) {
    const int top = static_cast<int>(std::lround(area.y));
    const int rows = static_cast<int>(std::lround(area.height));
    for (int row = 0; row < rows; ++row) {
      const double inset = row_inset(row, area.height, area.radius);
      // Pixels whose centre lies within the row's span.
      const int left = static_cast<int>(std::ceil(area.x + inset - 0.5));
      const int right = static_cast<int>(std::floor(area.x + area.width - inset - 0.5));
      if (right < left) continue;
      const ShapeRect rect{left, top + row, right - left + 1, 1};
      if (!out.empty() && out.back().x == rect.x && out.back().width == rect.width &&
          out.back().y + out.back().height == rect.y) {
        ++out.back().height;
      } else {
        out.push_back(rect);
      }
    }
  }
  return out;
}

void apply_window_shape(GtkWidget* window, std::span<const ShapeArea> areas) {
  std::unique_ptr<cairo_region_t, decltype(&cairo_region_destroy)> region(cairo_region_create(),
                                                                          &cairo_region_destroy);
  for (const auto& rect : shape_rects(areas)) {
    const cairo_rectangle_int_t cairo_rect{rect.x, rect.y, rect.width, rect.height};
    cairo_region_union_rectangle(region.get(), &cairo_rect);
  }
  gtk_widget_input_shape_combine_region(window, region.get());
  // Blended by a compositing manager, the page's see-through pixels show what lies beneath;
  // otherwise they would show black: the window is cut to the shape instead.
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* alpha = gdk_screen_get_rgba_visual(screen);
  const bool blended = gdk_screen_is_composited(screen) != FALSE && alpha != nullptr &&
                       gtk_widget_get_visual(window) == alpha;
  gtk_widget_shape_combine_region(window, blended ? nullptr : region.get());
  // GDK hands a shape to the X server only when it next paints the window: a shown window
  // that is neither resized nor repainted would keep its old one (a black square around the
  // ball). A window not shown yet gets its shape when mapped; the redraw does nothing there.
  gtk_widget_queue_draw(window);
}

}  // namespace ov::desktop
