// A see-through window on a screen without compositing, as the X server sees it: cut to its
// declared shape at once when it is already shown, and when it is shown later.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apps/ovalink/desktop/tests/support/x_windows.h"
#include "desktop/shell/window_shape.h"
#include "tests/support/xvfb.h"

namespace ov::desktop {
namespace {

using Clock = std::chrono::steady_clock;

/// A shape reaches the server within a frame or two; generous for a loaded machine.
constexpr auto kPromptly = std::chrono::seconds(2);
/// Long enough for a window to be mapped and painted on a loaded machine.
constexpr auto kShowLimit = std::chrono::seconds(20);
/// After its first paint, a window left alone this long has no repaint pending.
constexpr auto kSettle = std::chrono::milliseconds(300);

/// The ball: a circle in an 88×88 window.
constexpr int kSide = 88;
constexpr ShapeArea kBall{8, 8, 64, 64, 32};

class ShapeProbe {
 public:
  explicit ShapeProbe(const std::string& display)
      : c_(xcb_connect(display.c_str(), nullptr), &xcb_disconnect) {}

  bool ok() const { return xcb_connection_has_error(c_.get()) == 0; }

  /// The box of a window's bounding shape as the X server reports it; none while unshaped.
  std::optional<ShapeRect> bounding(xcb_window_t window) {
    std::unique_ptr<xcb_shape_query_extents_reply_t, decltype(&std::free)> extents(
        xcb_shape_query_extents_reply(c_.get(), xcb_shape_query_extents(c_.get(), window), nullptr),
        &std::free);
    if (!extents || extents->bounding_shaped == 0) return std::nullopt;
    return ShapeRect{extents->bounding_shape_extents_x, extents->bounding_shape_extents_y,
                     extents->bounding_shape_extents_width, extents->bounding_shape_extents_height};
  }

 private:
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c_;
};

/// Runs the GTK loop until `done` holds (true) or `limit` passes (false).
template <class Pred>
bool pump_until(Pred done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    if (g_main_context_iteration(nullptr, FALSE) == FALSE)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

/// Runs the GTK loop for `span`.
void pump_for(Clock::duration span) {
  pump_until([] { return false; }, span);
}

/// A see-through toplevel as the shell makes one (alpha visual where the screen has one,
/// painted by its page), realized and hidden, at `x`, 0: away from the pointer in the
/// screen's middle, whose entering would repaint it.
GtkWidget* see_through_window(const char* role, int x, int* draws) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), role);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), kSide, kSide);
  gtk_window_move(GTK_WINDOW(window), x, 0);
  if (GdkVisual* alpha = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, alpha);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw",
                   G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) -> gboolean {
                     ++*static_cast<int*>(count);
                     return FALSE;
                   }),
                   draws);
  gtk_widget_realize(window);
  return window;
}

/// The box of the circle's pixels.
ShapeRect ball_box() {
  const auto rects = shape_rects(std::span(&kBall, 1));
  int x0 = kSide, y0 = kSide, x1 = 0, y1 = 0;
  for (const auto& r : rects) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width);
    y1 = std::max(y1, r.y + r.height);
  }
  return ShapeRect{x0, y0, x1 - x0, y1 - y0};
}

TEST(ShapedWindow, TheServerCutsAShownWindowAtOnceAndAHiddenOneWhenShown) {
  ov::testing::Xvfb screen(800, 600);
  screen.use();
  testing::stay_off_session_buses();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  testing::XWindows x(screen.display());
  ShapeProbe probe(screen.display());
  ASSERT_TRUE(x.ok() && probe.ok());
  const ShapeRect expected = ball_box();

  // Shown and painted first, as the ball when "驻球" maps it before its page has loaded.
  int shown_draws = 0;
  GtkWidget* shown = see_through_window("shown", 0, &shown_draws);
  gtk_widget_show(shown);
  std::optional<xcb_window_t> shown_id;
  ASSERT_TRUE(pump_until([&] { return (shown_id = x.find("shown")).has_value(); }, kShowLimit));
  ASSERT_TRUE(pump_until(
      [&] {
        const GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(shown));
        return (state & GDK_WINDOW_STATE_WITHDRAWN) == 0 && shown_draws > 0;
      },
      kShowLimit));
  gdk_display_sync(gdk_display_get_default());
  pump_for(kSettle);
  ASSERT_EQ(x.geometry(*shown_id).width, kSide);
  ASSERT_FALSE(probe.bounding(*shown_id).has_value());

  // Its shape comes now, with no resize: the server cuts it without waiting for a repaint.
  apply_window_shape(shown, std::span(&kBall, 1));
  std::optional<ShapeRect> cut;
  EXPECT_TRUE(pump_until([&] { return (cut = probe.bounding(*shown_id)).has_value(); }, kPromptly))
      << "the shown window is still whole on the server";
  if (cut) {
    EXPECT_EQ(*cut, expected);
  }

  // Shaped while hidden, as at start: cut once shown.
  int hidden_draws = 0;
  GtkWidget* hidden = see_through_window("hidden", 200, &hidden_draws);
  apply_window_shape(hidden, std::span(&kBall, 1));
  gtk_widget_show(hidden);
  std::optional<xcb_window_t> hidden_id;
  ASSERT_TRUE(pump_until([&] { return (hidden_id = x.find("hidden")).has_value(); }, kShowLimit));
  cut.reset();
  EXPECT_TRUE(
      pump_until([&] { return (cut = probe.bounding(*hidden_id)).has_value(); }, kShowLimit))
      << "the window shown after its shape is still whole on the server";
  if (cut) {
    EXPECT_EQ(*cut, expected);
  }
  EXPECT_TRUE(x.geometry(*hidden_id).mapped);

  gtk_widget_destroy(hidden);
  gtk_widget_destroy(shown);
}

}  // namespace
}  // namespace ov::desktop
