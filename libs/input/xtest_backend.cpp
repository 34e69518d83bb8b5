// The XTest back end: fake input requests on one XCB connection, with the server's keyboard
// mapping read once through xcb-keysyms to turn keysyms into key codes.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "input/input_backend.h"

namespace ov::input {

namespace {

// Owning the connection this way makes each early error return in make_xtest_backend disconnect
// it, and the back end disconnect it when destroyed.
struct DisconnectDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, DisconnectDeleter>;

struct KeySymbolsDeleter {
  void operator()(xcb_key_symbols_t* k) const { xcb_key_symbols_free(k); }
};
using KeySymbols = std::unique_ptr<xcb_key_symbols_t, KeySymbolsDeleter>;

// Replies and the key code list from xcb_key_symbols_get_keycode are allocated with malloc, so
// Owned releases them with free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Each input method queues XTest fake-input requests on the one connection and then flushes.
// Success means the bytes were handed over and the connection has not failed, not that the server
// applied them.
class XTestBackend final : public InputBackend {
 public:
  XTestBackend(Connection connection, xcb_window_t root, std::uint32_t width, std::uint32_t height,
               KeySymbols symbols)
      : connection_(std::move(connection)),
        root_(root),
        width_(width),
        height_(height),
        symbols_(std::move(symbols)) {}

  std::pair<std::uint32_t, std::uint32_t> screen_size() const override { return {width_, height_}; }

  bool move_to(std::int32_t x, std::int32_t y) override {
    motion(x, y);
    return flush();
  }

  bool button_at(std::int32_t x, std::int32_t y, std::uint8_t x_button, bool down) override {
    // motion is only queued here; button_here's flush sends it with the button request, so the
    // press or release happens at (x, y).
    motion(x, y);
    return button_here(x_button, down);
  }

  bool button_here(std::uint8_t x_button, bool down) override {
    xcb_test_fake_input(connection_.get(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, x_button,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return flush();
  }

  bool key(std::uint32_t keysym, bool down) override {
    // The lookup gives a list of key codes ending in XCB_NO_SYMBOL, or null; only the first key
    // code that carries the keysym is used.
    const Owned<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(symbols_.get(), keysym));
    if (!codes || codes.get()[0] == XCB_NO_SYMBOL) return false;
    xcb_test_fake_input(connection_.get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, codes.get()[0],
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return flush();
  }

  bool healthy() const override { return xcb_connection_has_error(connection_.get()) == 0; }
  int error_code() const override { return xcb_connection_has_error(connection_.get()); }

 private:
  // Queues the motion without flushing; each caller flushes.
  void motion(std::int32_t x, std::int32_t y) {
    // Detail 0: an absolute position on `root`, in pixels.
    xcb_test_fake_input(connection_.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                        clamp16(x), clamp16(y), 0);
  }
  // Fake-input coordinates are 16-bit, so values out of range saturate instead of wrapping: 40000
  // gives 32767 and -40000 gives -32768.
  static std::int16_t clamp16(std::int32_t v) {
    if (v < -32768) return -32768;
    if (v > 32767) return 32767;
    return static_cast<std::int16_t>(v);
  }
  // xcb_flush returns a positive value on success; the health check also catches a connection that
  // failed while writing.
  bool flush() { return xcb_flush(connection_.get()) > 0 && healthy(); }

  Connection connection_;
  xcb_window_t root_;
  std::uint32_t width_;
  std::uint32_t height_;
  KeySymbols symbols_;
};

}  // namespace

std::expected<std::unique_ptr<InputBackend>, std::string> make_xtest_backend() {
  int screen_number = 0;
  // A null display name makes XCB use DISPLAY; screen_number receives the screen that this name
  // selects.
  Connection connection(xcb_connect(nullptr, &screen_number));
  if (const int error = xcb_connection_has_error(connection.get()); error != 0) {
    return std::unexpected("无法连接 X 显示（错误 " + std::to_string(error) + "）");
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  // Walks to the selected screen; a number past the end of the list leaves rem at 0, which the
  // next line reports.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::unexpected(std::string("X 显示没有屏幕"));
  const xcb_screen_t* screen = screens.data;
  // Asking for XTest's version doubles as the presence check: a null reply means the extension is
  // missing or the request failed.
  const Owned<xcb_test_get_version_reply_t> version(xcb_test_get_version_reply(
      connection.get(), xcb_test_get_version(connection.get(), 2, 2), nullptr));
  if (!version) return std::unexpected(std::string("X 显示不支持 XTest 扩展"));
  KeySymbols symbols(xcb_key_symbols_alloc(connection.get()));
  if (!symbols) return std::unexpected(std::string("无法读取键盘映射"));
  return std::make_unique<XTestBackend>(std::move(connection), screen->root,
                                        screen->width_in_pixels, screen->height_in_pixels,
                                        std::move(symbols));
}

}  // namespace ov::input
