// The "gdi" back end: a full-screen xcb_get_image on every grab. It cannot tell whether
// the screen changed, so it compares with the previous picture and paces unchanged grabs.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "capture/capturer.h"
#include "capture/detail/xcb_handles.h"

namespace ov::capture {

namespace {

using detail::Connection;
using detail::ErrorReply;
using detail::Reply;

using Size = std::pair<std::uint32_t, std::uint32_t>;

// A connection to DISPLAY and its default screen's root window.
[[nodiscard]] std::expected<std::pair<Connection, xcb_window_t>, CaptureError> connect_display() {
  // xcb_connect stores the default screen's number here; a null display name makes it read
  // DISPLAY.
  int screen_number = 0;
  Connection conn(xcb_connect(nullptr, &screen_number));
  // xcb_connect returns a connection even when it fails, so the error state is checked rather than
  // the pointer.
  if (xcb_connection_has_error(conn.get()) != 0) {
    return std::unexpected(CaptureError::init("无法连接 X 显示"));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  // Steps to the default screen. If the setup lists fewer screens, rem reaches 0 and the next
  // check fails.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected(CaptureError::init("X 显示没有屏幕"));
  const xcb_window_t root = it.data->root;
  return std::pair{std::move(conn), root};
}

// The root window's current size; std::nullopt when the connection failed.
std::optional<Size> root_size(xcb_connection_t* conn, xcb_window_t root) {
  Reply<xcb_get_geometry_reply_t> geo(
      xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr));
  // A missing geometry reply is the only failure reported here.
  if (!geo) return std::nullopt;
  return Size{geo->width, geo->height};
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

class CopyCapturer final : public Capturer {
 public:
  CopyCapturer(Connection conn, xcb_window_t root, Size size)
      : created_(std::chrono::steady_clock::now()),
        conn_(std::move(conn)),
        root_(root),
        size_(size) {}

  [[nodiscard]] std::expected<CaptureFrame, CaptureError> grab(std::uint32_t timeout_ms) override {
    // Each grab first asks for the root's geometry, so a resize is noticed before the image is
    // requested.
    const auto now_size = root_size(conn_.get(), root_);
    if (!now_size) return std::unexpected(CaptureError::capture("X 连接已断开"));
    // The new size is taken on at once, so the next grab works at that size even without
    // rebuild(). The old picture is dropped because it cannot be compared with one of another
    // size.
    if (*now_size != size_) {
      size_ = *now_size;
      previous_.reset();
      return std::unexpected(CaptureError::resolution_changed());
    }
    const auto [width, height] = size_;
    xcb_generic_error_t* raw_error = nullptr;
    // Z_PIXMAP with all plane bits set asks for whole pixels of the full root. size_ comes from
    // geometry replies whose width and height are 16-bit, so the casts keep the values.
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        conn_.get(),
        xcb_get_image(conn_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0,
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                      std::numeric_limits<std::uint32_t>::max()),
        &raw_error));
    const ErrorReply error(raw_error);  // only freed: a missing reply is the failure
    if (!image) return std::unexpected(CaptureError::capture("xcb_get_image 失败"));
    // Four bytes per pixel with no row padding: 1920 × 1080 gives 8294400 bytes.
    const std::size_t expected = std::size_t{width} * height * 4;
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
    // Any depth or bits-per-pixel other than the packed 32-bit layout changes the length, so this
    // check makes the bytes match what CaptureFrame describes.
    if (image->depth < 24 || length != expected) {
      return std::unexpected(CaptureError::capture("xcb_get_image 返回的像素格式不是 32 位"));
    }
    const std::uint8_t* pixels = xcb_get_image_data(image.get());

    // A byte-for-byte comparison with the last delivered picture.
    if (previous_ && previous_->size() == expected &&
        std::memcmp(previous_->data(), pixels, expected) == 0) {
      // Each unchanged grab adds at least 16 ms to the total. With timeout_ms 30 the step is 30
      // and the threshold 50: the first repeat returns Timeout after sleeping, and the second
      // (total 60) returns the picture again. With a timeout of 50 or more, the first repeat
      // reaches the threshold at once and is returned without sleeping.
      const std::uint32_t step = std::max<std::uint32_t>(timeout_ms, 16);
      // Saturates instead of wrapping around.
      unchanged_ms_ = unchanged_ms_ > std::numeric_limits<std::uint32_t>::max() - step
                          ? std::numeric_limits<std::uint32_t>::max()
                          : unchanged_ms_ + step;
      if (unchanged_ms_ < std::max<std::uint32_t>(timeout_ms, 50)) {
        // Keeps a caller that loops on grab from spinning on a still screen.
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        return std::unexpected(CaptureError::timeout());
      }
      // A still screen is handed out again as a frame, with dirty set as for any frame, and the
      // count starts over.
      unchanged_ms_ = 0;
    } else {
      // The reply owns the pixel memory; share_owned keeps it alive for as long as this capturer
      // or any frame holds it.
      unchanged_ms_ = 0;
      // The reply itself is kept for the next comparison and handed out: no copy at all.
      previous_ = share_owned(std::move(image), ByteView(pixels, expected));
    }
    CaptureFrame frame;
    // Caller and capturer share the same read-only bytes.
    frame.data = previous_;
    frame.width = width;
    frame.height = height;
    frame.dirty = true;
    // Milliseconds on the steady clock since construction.
    frame.timestamp_ms = ms_since(created_);
    return frame;
  }

  [[nodiscard]] std::expected<void, CaptureError> rebuild() override {
    const auto now_size = root_size(conn_.get(), root_);
    // When the connection is gone, size_ and previous_ stay as they were.
    if (!now_size) return std::unexpected(CaptureError::init("X 连接已断开"));
    size_ = *now_size;
    // With previous_ cleared, the next grab cannot match, so it delivers a fresh frame.
    previous_.reset();
    return {};
  }

  bool is_gdi() const override { return true; }
  Size size() const override { return size_; }
  // The whole root window is captured, so the origin is the desktop's corner.
  std::pair<std::int32_t, std::int32_t> desktop_origin() const override { return {0, 0}; }

 private:
  std::chrono::steady_clock::time_point created_;
  Connection conn_;
  xcb_window_t root_;
  Size size_;
  SharedPixels previous_;  // the last picture delivered; null at first and after a resize
  // The sum of the steps added across consecutive unchanged grabs; an estimate, not measured time.
  std::uint32_t unchanged_ms_ = 0;
};

}  // namespace

// Opens a display of its own only to read the size. A zero width or height fails the same way as a
// failed query.
std::expected<Size, CaptureError> screen_size() {
  auto display = connect_display();
  if (!display) return std::unexpected(display.error());
  const auto size = root_size(display->first.get(), display->second);
  if (!size || size->first == 0 || size->second == 0) {
    return std::unexpected(CaptureError::init("无法读取屏幕尺寸"));
  }
  return *size;
}

// Makes the same checks as screen_size but tells the two failures apart. The connection then moves
// into the capturer.
std::expected<std::unique_ptr<Capturer>, CaptureError> make_copy_capturer() {
  auto display = connect_display();
  if (!display) return std::unexpected(display.error());
  const auto size = root_size(display->first.get(), display->second);
  if (!size) return std::unexpected(CaptureError::init("无法读取屏幕尺寸"));
  if (size->first == 0 || size->second == 0)
    return std::unexpected(CaptureError::init("GDI 屏幕尺寸为 0"));
  return std::make_unique<CopyCapturer>(std::move(display->first), display->second, *size);
}

}  // namespace ov::capture
