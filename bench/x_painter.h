#pragma once
// Drawing on the root window of an X display for the benchmarks: rectangles that change
// between grabs and a whole BGRA picture as the desktop. Every call returns once the
// server has done the drawing (one round trip), so a time taken after it is after the
// change.

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_picture.h"

namespace ov::bench {

class XPainter {
 public:
  explicit XPainter(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    if (!ok()) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    depth_ = screen->root_depth;
    gc_ = xcb_generate_id(conn_);
    // No exposure events for copies: nothing here reads events, they would only pile up.
    const std::uint32_t no_exposures = 0;
    xcb_create_gc(conn_, gc_, root_, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
  }
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;
  ~XPainter() { xcb_disconnect(conn_); }

  bool ok() const { return xcb_connection_has_error(conn_) == 0; }

  /// Fills a rectangle with 0xRRGGBB.
  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    set_colour(rgb);
    const xcb_rectangle_t rect{x, y, w, h};
    xcb_poly_fill_rectangle(conn_, root_, gc_, 1, &rect);
    sync();
  }

  /// Scrolls the rectangle up by `dy` rows, as a program scrolling a page does, and fills the
  /// uncovered rows at its bottom with a new line of text-like strokes drawn from `seed`.
  void scroll(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint16_t dy,
              std::uint32_t seed) {
    xcb_copy_area(conn_, root_, root_, gc_, x, static_cast<std::int16_t>(y + dy), x, y, w,
                  static_cast<std::uint16_t>(h - dy));
    const auto line_y = static_cast<std::int16_t>(y + h - dy);
    set_colour(0xFFFFFF);
    const xcb_rectangle_t line{x, line_y, w, dy};
    xcb_poly_fill_rectangle(conn_, root_, gc_, 1, &line);
    std::vector<xcb_rectangle_t> strokes;
    std::uint32_t state = seed * 2654435761u + 1;
    for (int cx = x + 8; cx + 12 < x + w; cx += 9) {
      state = state * 1664525u + 1013904223u;
      if ((state >> 28) < 3) continue;  // a gap between words
      const auto tall = static_cast<std::uint16_t>(dy > 4 ? dy - 4 - (state >> 30) : 1);
      strokes.push_back(xcb_rectangle_t{static_cast<std::int16_t>(cx),
                                        static_cast<std::int16_t>(line_y + dy - 2 - tall),
                                        static_cast<std::uint16_t>(3 + ((state >> 24) & 3)), tall});
    }
    set_colour(0x202020);
    xcb_poly_fill_rectangle(conn_, root_, gc_, static_cast<std::uint32_t>(strokes.size()),
                            strokes.data());
    sync();
  }

  /// Puts a packed BGRA picture at (0, 0); it goes in strips that fit any request limit.
  void put_bgra(const std::vector<std::uint8_t>& bgra, std::uint16_t w, std::uint16_t h) {
    const std::uint16_t strip = static_cast<std::uint16_t>(std::max(1, 60000 / (w * 4)));
    for (std::uint16_t y = 0; y < h; y = static_cast<std::uint16_t>(y + strip)) {
      const std::uint16_t rows = std::min<std::uint16_t>(strip, static_cast<std::uint16_t>(h - y));
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, w, rows, 0,
                    static_cast<std::int16_t>(y), 0, depth_,
                    static_cast<std::uint32_t>(w) * 4 * rows, bgra.data() + std::size_t{y} * w * 4);
    }
    sync();
  }

 private:
  void set_colour(std::uint32_t rgb) { xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb); }
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint8_t depth_ = 24;
};

/// Paints on a display from a thread of its own until dropped: `step(painter, n)` for
/// n = 0, 1, … once every `every`.
class PaintLoop {
 public:
  using Step = std::function<void(XPainter&, std::uint32_t)>;

  PaintLoop(const std::string& display, std::chrono::milliseconds every, Step step)
      : thread_([this, display, every, step = std::move(step)] {
          XPainter painter(display);
          auto next = std::chrono::steady_clock::now();
          for (std::uint32_t n = 0; !stop_.load(); ++n) {
            step(painter, n);
            next += every;
            std::this_thread::sleep_until(next);
          }
        }) {}
  PaintLoop(const PaintLoop&) = delete;
  PaintLoop& operator=(const PaintLoop&) = delete;
  ~PaintLoop() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// A small square in the task bar of a `height` rows high screen that changes colour every
/// 16 ms until the end: a screen that never stands still, so a stream runs at its full rate.
class TaskBarAnimation {
 public:
  TaskBarAnimation(const std::string& display, std::uint16_t height)
      : loop_(display, std::chrono::milliseconds(16), [height](XPainter& painter, std::uint32_t n) {
          painter.fill(24, static_cast<std::int16_t>(height - 32), 24, 24,
                       (n % 2) ? 0xC0C0C0 : 0x404040);
        }) {}

 private:
  PaintLoop loop_;
};

/// The busy screen of the streaming benchmarks: a 1600×900 area of a 1920×1080 display,
/// filled white, then scrolled up by one 12-row text line every 33 ms until dropped, as a
/// page read quickly in a browser is.
class ScrollingArea {
 public:
  static constexpr std::int16_t kX = 160;
  static constexpr std::int16_t kY = 90;
  static constexpr std::uint16_t kW = 1600;
  static constexpr std::uint16_t kH = 900;
  static constexpr std::uint16_t kLine = 12;
  static constexpr std::chrono::milliseconds kEvery{33};

  explicit ScrollingArea(const std::string& display)
      : loop_(display, kEvery, [](XPainter& painter, std::uint32_t n) {
          if (n == 0) painter.fill(kX, kY, kW, kH, 0xFFFFFF);
          painter.scroll(kX, kY, kW, kH, kLine, n);
        }) {}

 private:
  PaintLoop loop_;
};

/// Shows the benchmarks' synthetic desktop on the whole `w` × `h` screen of `display`;
/// false when the screen cannot be reached.
inline bool show_desktop(const std::string& display, std::uint16_t w, std::uint16_t h) {
  XPainter painter(display);
  if (!painter.ok()) return false;
  painter.put_bgra(DesktopPicture(w, h).bgra(), w, h);
  return true;
}

}  // namespace ov::bench
