#pragma once
// Looking at the desktop application's windows from outside, as another X client: found by
// their role (the window's label), with their size, whether they are mapped, a close request
// as a window manager sends it, a destruction from outside, and a screenshot. Header-only, for
// the desktop tests.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ov::desktop::testing {

struct XGeometry {
  int width = 0;
  int height = 0;
  bool mapped = false;
};

/// A place on the root window, in pixels.
struct RootPoint {
  int x = 0;
  int y = 0;
  bool operator==(const RootPoint&) const = default;
};

/// A window's pixels, 0x00RRGGBB, row by row.
struct XPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  /// How many different colours the picture holds (a blank window has one).
  std::size_t colours() const {
    return std::set<std::uint32_t>(pixels.begin(), pixels.end()).size();
  }

  /// Writes the picture as a binary PPM.
  void save_ppm(const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (auto p : pixels) {
      const char rgb[3] = {static_cast<char>((p >> 16) & 0xFF), static_cast<char>((p >> 8) & 0xFF),
                           static_cast<char>(p & 0xFF)};
      out.write(rgb, 3);
    }
  }
};

/// Keeps GTK, WebKit and the tray of this process off any session or accessibility bus: a
/// test must not reach the user's, nor make one start that it would then leave running.
inline void stay_off_session_buses() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

class XWindows {
 public:
  explicit XWindows(const std::string& display)
      : c_(xcb_connect(display.c_str(), nullptr), &xcb_disconnect) {}

  bool ok() const { return xcb_connection_has_error(c_.get()) == 0; }

  /// The top-level window whose WM_WINDOW_ROLE is `role`, if one exists now.
  std::optional<xcb_window_t> find(const std::string& role) {
    const xcb_atom_t role_atom = atom("WM_WINDOW_ROLE");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data;
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(c_.get(), xcb_query_tree(c_.get(), screen->root), nullptr),
        &std::free);
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> prop(
          xcb_get_property_reply(
              c_.get(),
              xcb_get_property(c_.get(), 0, children[i], role_atom, XCB_ATOM_STRING, 0, 64),
              nullptr),
          &std::free);
      if (!prop) continue;
      const std::string value(static_cast<const char*>(xcb_get_property_value(prop.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(prop.get())));
      if (value == role) return children[i];
    }
    return std::nullopt;
  }

  /// The window's title (_NET_WM_NAME, UTF-8).
  std::string title(xcb_window_t window) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> prop(
        xcb_get_property_reply(c_.get(),
                               xcb_get_property(c_.get(), 0, window, atom("_NET_WM_NAME"),
                                                atom("UTF8_STRING"), 0, 256),
                               nullptr),
        &std::free);
    if (!prop) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(prop.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(prop.get())));
  }

  XGeometry geometry(xcb_window_t window) {
    XGeometry out;
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geo(
        xcb_get_geometry_reply(c_.get(), xcb_get_geometry(c_.get(), window), nullptr), &std::free);
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attrs(
        xcb_get_window_attributes_reply(c_.get(), xcb_get_window_attributes(c_.get(), window),
                                        nullptr),
        &std::free);
    if (geo) {
      out.width = geo->width;
      out.height = geo->height;
    }
    out.mapped = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    return out;
  }

  /// Where the window's top-left corner sits on the root window; none when the server refuses.
  std::optional<RootPoint> root_origin(xcb_window_t window) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data;
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> spot(
        xcb_translate_coordinates_reply(
            c_.get(), xcb_translate_coordinates(c_.get(), window, screen->root, 0, 0), nullptr),
        &std::free);
    if (!spot) return std::nullopt;
    return RootPoint{spot->dst_x, spot->dst_y};
  }

  /// The screen's root window: its picture is the whole screen.
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data->root; }

  /// Paints the screen's background `rgb` (0xRRGGBB, a 24-bit screen): whatever no window
  /// covers shows it, also where a window uncovers it later.
  void set_root_background(std::uint32_t rgb) {
    xcb_change_window_attributes(c_.get(), root(), XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c_.get(), 0, root(), 0, 0, 0, 0);
    xcb_flush(c_.get());
  }

  /// Asks the window to close, as a window manager's close button does.
  void request_close(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_.get(), 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c_.get());
  }

  /// Destroys the window from outside, as another X client does (`xdotool windowclose`)
  /// or a window manager that kills it; the program is not asked.
  void destroy(xcb_window_t window) {
    xcb_destroy_window(c_.get(), window);
    xcb_flush(c_.get());
  }

  /// The window's current pixels (it must be mapped); none when the server refuses.
  std::optional<XPicture> picture(xcb_window_t window) {
    const auto geo = geometry(window);
    if (!geo.mapped || geo.width <= 0 || geo.height <= 0) return std::nullopt;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(c_.get(),
                            xcb_get_image(c_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                          static_cast<std::uint16_t>(geo.width),
                                          static_cast<std::uint16_t>(geo.height), ~0U),
                            nullptr),
        &std::free);
    if (!image || image->depth < 24) return std::nullopt;
    XPicture out{geo.width, geo.height, {}};
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
    const auto count = static_cast<std::size_t>(xcb_get_image_data_length(image.get())) / 4;
    out.pixels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.pixels.push_back(data[i] & 0xFFFFFF);
    return out;
  }

 private:
  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            c_.get(),
            xcb_intern_atom(c_.get(), 0, static_cast<std::uint16_t>(std::string(name).size()),
                            name),
            nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c_;
};

}  // namespace ov::desktop::testing
