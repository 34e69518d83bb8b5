/*
 * Draws the application icon into a 64×64 ARGB cairo image and returns it PNG-encoded in a
 * std::string, with an empty string for any failure. The surface and context are owned by
 * unique_ptrs, so every return frees them.
 */
#include "desktop/shell/icon.h"

#include <cairo.h>

#include <memory>
#include <numbers>

namespace ov::desktop {

std::string render_app_icon() {
  constexpr int kSize = 64;
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize), &cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                        &cairo_destroy);
  // A failed context still comes back as an object whose status reports the failure, so nothing is
  // drawn on it.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return {};
  // A blue disc with a white "V".
  cairo_arc(cr.get(), kSize / 2.0, kSize / 2.0, kSize / 2.0 - 2, 0, 2 * std::numbers::pi);
  cairo_set_source_rgb(cr.get(), 0.13, 0.45, 0.86);
  cairo_fill(cr.get());
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_set_line_width(cr.get(), 7);
  cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
  // The V's arms start at (18,19) and (46,19) and meet at (32,46), symmetric about the centre x =
  // 32.
  cairo_move_to(cr.get(), 18, 19);
  cairo_line_to(cr.get(), 32, 46);
  cairo_line_to(cr.get(), 46, 19);
  cairo_stroke(cr.get());
  // All drawing must reach the pixels before they are encoded.
  cairo_surface_flush(surface.get());
  std::string png;
  const auto status = cairo_surface_write_to_png_stream(
      surface.get(),
      [](void* out, const unsigned char* data, unsigned int length) {
        // Cairo hands the PNG over in chunks; each is appended to the string passed as the
        // closure, and returning success lets it go on writing.
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  if (status != CAIRO_STATUS_SUCCESS) return {};
  return png;
}

}  // namespace ov::desktop
