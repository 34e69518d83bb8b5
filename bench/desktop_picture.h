#pragma once
// A synthetic desktop for the video benchmarks: a flat wallpaper, a task bar, two windows
// with title bars and lines of text-like glyph strokes, a gradient and a small photo-like
// patch. Real screens are mostly flat and sharp-edged, which is what the encoder and the
// colour conversion see in practice; noise would measure something else.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov::bench {

class DesktopPicture {
 public:
  DesktopPicture(unsigned width, unsigned height)
      : w_(width), h_(height), px_(std::size_t{width} * height * 4) {
    render(0, width / 2, height / 4);
  }

  /// Draws the whole desktop with the first window's text scrolled up by `scroll_px` pixel
  /// rows and the second window's top-left corner at (x, y): consecutive calls with small
  /// steps give the pictures of a scroll or of a dragged window.
  void render(unsigned scroll_px, unsigned x, unsigned y) {
    clip_ = {0, 0, w_, h_};
    fill(0, 0, w_, h_, 0x2D5A88);        // wallpaper
    fill(0, h_ - 40, w_, 40, 0x202020);  // task bar
    window(w_ / 12, h_ / 10, w_ / 2, h_ * 2 / 3, 0xFFFFFF, scroll_px);
    const unsigned ww = w_ * 2 / 5, wh = h_ / 2;
    x = std::clamp(x, 1u, w_ - ww - 1);
    y = std::clamp(y, 1u, h_ - 41 - wh);
    window(x, y, ww, wh, 0xF3F3F3, 0);
    clip_ = {x, y + 32, ww, wh - 32};
    gradient(x + 16, y + 48, ww / 2, wh / 4);
    photo(x + 16, y + 64 + wh / 4, ww / 2, wh / 3);
  }

  const std::vector<std::uint8_t>& bgra() const { return px_; }
  unsigned width() const { return w_; }
  unsigned height() const { return h_; }

 private:
  struct Rect {
    unsigned x, y, w, h;
  };

  std::uint8_t* at(unsigned x, unsigned y) { return px_.data() + (std::size_t{y} * w_ + x) * 4; }

  void fill(unsigned x, unsigned y, unsigned w, unsigned h, std::uint32_t rgb) {
    const unsigned x0 = std::max(x, clip_.x), y0 = std::max(y, clip_.y);
    const unsigned x1 = std::min(x + w, clip_.x + clip_.w), y1 = std::min(y + h, clip_.y + clip_.h);
    for (unsigned r = y0; r < y1; ++r) {
      std::uint8_t* p = at(x0, r);
      for (unsigned c = x0; c < x1; ++c, p += 4) {
        p[0] = rgb & 0xFF;
        p[1] = (rgb >> 8) & 0xFF;
        p[2] = (rgb >> 16) & 0xFF;
        p[3] = 0xFF;
      }
    }
  }

  void window(unsigned x, unsigned y, unsigned w, unsigned h, std::uint32_t body,
              unsigned scroll_px) {
    clip_ = {0, 0, w_, h_};
    fill(x - 1, y - 1, w + 2, h + 2, 0x707070);
    fill(x, y, w, 32, 0xDDE4EE);
    fill(x + w - 40, y + 6, 20, 20, 0xC42B1C);
    fill(x, y + 32, w, h - 32, body);
    clip_ = {x + 8, y + 40, w - 16, h - 48};
    text(x + 8, y + 40, w - 16, h - 48, scroll_px);
  }

  // Lines of "words": runs of 8-pixel glyph cells made of vertical and horizontal strokes,
  // 16 pixel rows per line. Each line's glyphs depend only on its index, so a scrolled
  // picture shows the same lines moved up.
  void text(unsigned x, unsigned y, unsigned w, unsigned h, unsigned scroll_px) {
    const unsigned first = scroll_px / 16;
    const int shift = -static_cast<int>(scroll_px % 16);
    for (unsigned line = first; static_cast<int>((line - first) * 16) + shift < static_cast<int>(h);
         ++line) {
      const int top = static_cast<int>(y) + static_cast<int>((line - first) * 16) + shift;
      if (top < 0) continue;
      const auto ty = static_cast<unsigned>(top);
      std::uint32_t s = line * 2654435761u + 1;
      auto next = [&s] { return s = s * 1664525u + 1013904223u; };
      unsigned cx = 0;
      while (cx + 8 <= w) {
        const unsigned word = 2 + next() % 9;
        for (unsigned g = 0; g < word && cx + 8 <= w; ++g, cx += 8) {
          const std::uint32_t shape = next() >> 8;
          if (shape & 1) fill(x + cx + 1, ty + 3, 1, 10, 0x1E1E1E);
          if (shape & 2) fill(x + cx + 5, ty + 3, 1, 10, 0x1E1E1E);
          if (shape & 4) fill(x + cx + 1, ty + 3, 5, 1, 0x1E1E1E);
          if (shape & 8) fill(x + cx + 1, ty + 8, 5, 1, 0x1E1E1E);
          if (shape & 16) fill(x + cx + 1, ty + 12, 5, 1, 0x1E1E1E);
        }
        cx += 8;
      }
    }
  }

  void gradient(unsigned x, unsigned y, unsigned w, unsigned h) {
    for (unsigned r = 0; r < h; ++r) {
      for (unsigned c = 0; c < w; ++c) {
        std::uint8_t* p = at(x + c, y + r);
        p[0] = static_cast<std::uint8_t>(255 * c / w);
        p[1] = static_cast<std::uint8_t>(255 * r / h);
        p[2] = 128;
      }
    }
  }

  // Smooth shapes with a little grain, as in a picture inside a web page.
  void photo(unsigned x, unsigned y, unsigned w, unsigned h) {
    std::uint32_t s = 12345;
    for (unsigned r = 0; r < h; ++r) {
      for (unsigned c = 0; c < w; ++c) {
        s = s * 1664525u + 1013904223u;
        const int grain = static_cast<int>(s >> 29) - 4;
        std::uint8_t* p = at(x + c, y + r);
        p[0] = static_cast<std::uint8_t>(
            std::clamp(60 + static_cast<int>(120 * r / h) + grain, 0, 255));
        p[1] = static_cast<std::uint8_t>(
            std::clamp(90 + static_cast<int>(100 * (c ^ r) / (w + h)) + grain, 0, 255));
        p[2] = static_cast<std::uint8_t>(
            std::clamp(40 + static_cast<int>(160 * c / w) + grain, 0, 255));
      }
    }
  }

  unsigned w_;
  unsigned h_;
  std::vector<std::uint8_t> px_;
  Rect clip_{};
};

}  // namespace ov::bench
