#pragma once
// Reads back what injected input did on a test X server: the pointer position, and the
// button and key events a full-screen window of its own receives (focus given to it, so
// key events arrive there). Header-only, for tests under a private Xvfb.

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace ov::testsupport {

/// One button or key event seen by the probe window.
struct XInputSeen {
  std::uint8_t response = 0;  ///< XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE, XCB_KEY_PRESS, …
  std::uint8_t detail = 0;    ///< X button number or key code
  std::int16_t x = 0;         ///< root position at the event
  std::int16_t y = 0;
  std::uint32_t keysym = 0;  ///< for key events: the unshifted keysym of the key code
};

class XInputProbe {
 public:
  explicit XInputProbe(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("probe: no X connection");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                               XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    const std::uint32_t values[] = {1, mask};  // override-redirect: no window manager needed
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0,
                      screen_->width_in_pixels, screen_->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip
    symbols_ = xcb_key_symbols_alloc(c_);
  }
  ~XInputProbe() {
    xcb_key_symbols_free(symbols_);
    xcb_disconnect(c_);
  }
  XInputProbe(const XInputProbe&) = delete;
  XInputProbe& operator=(const XInputProbe&) = delete;

  /// The pointer's root position now.
  std::pair<int, int> pointer() {
    auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
    std::pair<int, int> at{-1, -1};
    if (reply) at = {reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }

  /// Moves the pointer to root position (`x`, `y`) as the local user's mouse would, and
  /// waits until the server has done it.
  void warp(int x, int y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip
  }

  /// X buttons held now, as the server's state mask (Button1Mask = 0x100 … Button5Mask).
  std::uint16_t button_mask() {
    auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
    std::uint16_t mask = reply ? reply->mask : 0;
    std::free(reply);
    return mask & 0x1f00;
  }

  /// The next button or key event within `limit`; none when nothing came.
  std::optional<XInputSeen> next(
      std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        std::optional<XInputSeen> seen = translate(event);
        std::free(event);
        if (seen) return seen;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  std::optional<XInputSeen> translate(const xcb_generic_event_t* event) const {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
      const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(event);
      return XInputSeen{type, b->detail, b->root_x, b->root_y, 0};
    }
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(event);
      return XInputSeen{type, k->detail, k->root_x, k->root_y,
                        xcb_key_symbols_get_keysym(symbols_, k->detail, 0)};
    }
    return std::nullopt;
  }

  xcb_connection_t* c_;
  const xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_key_symbols_t* symbols_ = nullptr;
};

}  // namespace ov::testsupport
