// The real program's viewer window, driven as a user drives it: connected from the main
// page's connect bar to a real host on a screen of its own (colour bars), the viewer shows
// the host's picture, sends the pointer and keys to the host's X server, its quality menu
// restarts the host's stream at the chosen level, its "重新连接" reaches the host again after
// the host ended the session, a close request is honoured at once, right after a connect or
// while a viewer-only launch still connects, and when the host's screen stands still after a
// burst of changes the viewer shows the last of them, also when its page was too slow to take
// them as they came. Each notch of the wheel turns the host's wheel by one notch. A link that
// falls silent is counted as such in the status bar, and when it breaks the viewer keeps
// saying why, once, after its message bar has gone. A viewer whose X window another client
// destroys ends its session as a close does, and the next connect shows a new one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/ovalink/desktop/tests/session/jpeg_check.h"
#include "apps/ovalink/desktop/tests/support/app_under_test.h"
#include "apps/ovalink/desktop/tests/support/pairing_relay.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/host_under_test.h"
#include "tests/support/loopback_relay.h"
#include "tests/support/x_input_probe.h"
#include "tests/support/xvfb.h"

namespace ov::desktop::viewer_window_test {

using testing::XPicture;
using testing::XWindows;
using testsupport::eventually;

/// A loopback port no connection gets through to: its one-place accept queue is taken and
/// never emptied, so the system drops every further opening and retries it for minutes.
class UnansweredPort {
 public:
  UnansweredPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      ADD_FAILURE() << "no listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(at.sin_port);
    for (int& fd : fillers_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&at), size);
    }
  }
  ~UnansweredPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::array<int, 2> fillers_{-1, -1};
  std::uint16_t port_ = 0;
};

/// A loopback relay to the host whose host side can fall silent (what the host sends is
/// dropped while the connection stays open, as on a network that loses the link's packets)
/// and then be cut (the program's connection is closed at the host's next sending).
class SilencingRelay {
 public:
  explicit SilencingRelay(std::uint16_t host_port)
      : relay_(host_port, [this] {
          return [this](std::span<const std::uint8_t> bytes, int app) {
            if (cut_.load()) return false;
            return silent_.load() || testsupport::write_all(app, bytes);
          };
        }) {}
  std::uint16_t port() const { return relay_.port(); }
  void silence() { silent_.store(true); }
  void cut() { cut_.store(true); }

 private:
  std::atomic<bool> silent_{false};
  std::atomic<bool> cut_{false};
  testsupport::LoopbackRelay relay_;  // last: its thread ends before the flags go
};

/// The processes below `ancestor` whose name (as the kernel keeps it, at most 15 bytes) is
/// `name`.
std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& name) {
  const auto stat_of = [](const std::filesystem::path& dir) {
    std::ifstream in(dir / "stat");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // pid → (parent, name); the name sits in parentheses and may hold spaces.
  std::vector<std::pair<pid_t, std::pair<pid_t, std::string>>> all;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto file = entry.path().filename().string();
    if (file.empty() || !std::all_of(file.begin(), file.end(), ::isdigit)) continue;
    const auto stat = stat_of(entry.path());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
      continue;
    }
    const pid_t pid = std::atoi(stat.c_str());
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    all.push_back({pid, {parent, stat.substr(open + 1, close - open - 1)}});
  }
  const auto below = [&](pid_t pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      const auto it =
          std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.first == pid; });
      if (it == all.end()) return false;
      pid = it->second.first;
      if (pid == ancestor) return true;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (const auto& [pid, about] : all) {
    if (about.second == name && below(pid)) out.push_back(pid);
  }
  return out;
}

/// Holds a process of ours stopped (SIGSTOP) until dropped, as a page too busy to take
/// anything for a while.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { stopped_ = ::kill(pid_, SIGSTOP) == 0; }
  ~Stopped() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  bool ok() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

/// The host's screen is larger than the viewer's picture area: the page scales it down.
constexpr int kHostW = 1600;
constexpr int kHostH = 900;
/// A patch at the centre of the host's screen whose colour the burst tests change.
constexpr std::int16_t kPatchX = kHostW / 2 - 100;
constexpr std::int16_t kPatchY = kHostH / 2 - 100;
constexpr std::uint16_t kPatch = 200;
/// What JPEG may change in a bar's colour.
constexpr int kBarTolerance = 12;
/// The host's pointer after a position is scaled to the page's 0…65535 and back.
constexpr int kPointerSlack = 2;
/// A close takes effect within this on a loaded machine; the fault held it behind a connect
/// attempt for as long as that attempt waited (minutes for an address that never answers).
constexpr auto kCloseLimit = std::chrono::seconds(20);

// Colours of the pages (style.css, viewer.css) used to find what a user would click.
constexpr std::uint32_t kInputFill = 0xfbfcfe;
constexpr std::uint32_t kFocusedInputBorder = 0x2f6fed;
constexpr std::uint32_t kViewerButton = 0x1c2c31;
constexpr std::uint32_t kQualityMenuFill = 0x162226;
constexpr std::uint32_t kQualityMenuMarked = 0x1c3a3f;
constexpr std::uint32_t kMessageFill = 0x5a1f1c;
/// How far the focus ring may be drawn from its style's colour: the engine's painting
/// rounds the outline's blend a step either way.
constexpr int kRingTolerance = 3;

/// A rectangle in a window's pixels.
struct Box {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

/// The bounding boxes of the connected areas (4-neighbours) of `picture` whose pixels satisfy
/// `wanted`, at least `min_w` × `min_h`; top to bottom, then left to right.
std::vector<Box> areas_where(const XPicture& picture,
                             const std::function<bool(std::uint32_t)>& wanted, int min_w,
                             int min_h) {
  const int w = picture.width;
  const int h = picture.height;
  std::vector<std::uint8_t> seen(picture.pixels.size(), 0);
  std::vector<int> stack;
  std::vector<Box> out;
  for (int start = 0; start < w * h; ++start) {
    if (seen[start] || !wanted(picture.pixels[start])) continue;
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      const int x = at % w;
      const int y = at / w;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
      const std::pair<int, int> next[] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
      for (const auto& [nx, ny] : next) {
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
        const int n = ny * w + nx;
        if (seen[n] || !wanted(picture.pixels[n])) continue;
        seen[n] = 1;
        stack.push_back(n);
      }
    }
    if (x1 - x0 + 1 >= min_w && y1 - y0 + 1 >= min_h)
      out.push_back(Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1});
  }
  std::sort(out.begin(), out.end(),
            [](const Box& a, const Box& b) { return std::pair(a.y, a.x) < std::pair(b.y, b.x); });
  return out;
}

std::vector<Box> areas_of(const XPicture& picture, std::uint32_t rgb, int min_w, int min_h,
                          int tolerance = 0) {
  return areas_where(
      picture,
      [rgb, tolerance](std::uint32_t pixel) { return testing::near_rgb(pixel, rgb, tolerance); },
      min_w, min_h);
}

/// The host's colour bars as the viewer shows them: the box from the first bar's left edge
/// to the last bar's right edge, once every bar's centre has its colour.
std::optional<Box> shown_bars(const XPicture& picture) {
  const auto bar_areas = [&](std::uint32_t rgb) {
    return areas_where(
        picture,
        [rgb](std::uint32_t pixel) { return testing::near_rgb(pixel, rgb, kBarTolerance); },
        picture.width / 16, picture.height / 4);
  };
  const auto first = bar_areas(testing::kBarColours[0]);
  const auto last = bar_areas(testing::kBarColours[3]);
  if (first.size() != 1 || last.size() != 1) return std::nullopt;
  const Box bars{first[0].x, first[0].y, last[0].x + last[0].w - first[0].x, first[0].h};
  if (bars.w <= 0) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    const int x = bars.x + bars.w * i / 4 + bars.w / 8;
    const auto pixel = picture.pixels[static_cast<std::size_t>(bars.cy()) * picture.width + x];
    if (!testing::near_rgb(pixel, testing::kBarColours[i], kBarTolerance)) return std::nullopt;
  }
  return bars;
}

/// Where `window`'s top-left corner lies on its screen.
std::pair<int, int> window_origin(const std::string& display, xcb_window_t window) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(
      xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> reply(
      xcb_translate_coordinates_reply(
          c.get(), xcb_translate_coordinates(c.get(), window, screen->root, 0, 0), nullptr),
      &std::free);
  if (!reply) return {0, 0};
  return {reply->dst_x, reply->dst_y};
}

/// The next event of kind `response` the probe sees (others before it are passed over).
std::optional<testsupport::XInputSeen> next_of(testsupport::XInputProbe& probe,
                                               std::uint8_t response) {
  while (auto seen = probe.next(std::chrono::seconds(20))) {
    if (seen->response == response) return seen;
  }
  return std::nullopt;
}

class AppViewerWindowTest : public testing::AppUnderTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(ov::testing::fill_root(host_screen_.display(),
                                         static_cast<std::int16_t>(i * kHostW / 4), 0, kHostW / 4,
                                         kHostH, testing::kBarColours[i]));
    }
    host_screen_.use();
    host_.emplace(runtime_);
    host_->config().allow_control->store(true);
    app_.emplace(OV_OVALINK_PATH, std::vector<std::string>{}, env());
  }

  void TearDown() override {
    if (!app_ || !HasFailure()) return;
    // What the user would have seen, and what the program said.
    for (const char* role : {"main", "viewer"}) {
      const auto window = x_.find(role);
      const auto shot = window ? x_.picture(*window) : std::nullopt;
      if (shot) testing::keep_artefact(*shot, std::string("viewer_window_failed_") + role);
    }
    app_->stop();
    std::cerr << "the program's stderr:\n" << app_->err();
  }

  /// Moves the pointer to (x, y) of `role`'s window, and clicks there with `click`.
  void point(const char* role, int x, int y, bool click = false) {
    const auto window = x_.find(role);
    ASSERT_TRUE(window.has_value()) << "no " << role << " window";
    const auto [ox, oy] = window_origin(screen_.display(), *window);
    std::vector<std::string> args{"mousemove", std::to_string(ox + x), std::to_string(oy + y)};
    if (click) args.insert(args.end(), {"click", "1"});
    ASSERT_EQ(xdotool(args), 0);
  }
  void click(const char* role, int x, int y) { point(role, x, y, true); }

  /// Types the host's device id, access code and address (its port, or `port`) into the
  /// main page's connect bar and presses Enter; waits until the viewer shows the bars and
  /// returns their box in the viewer window.
  std::optional<Box> connect_from_main_page(std::uint16_t port = 0) {
    if (!wait_for_windows(x_, *app_)) return std::nullopt;
    // The page is ready once its three fields are drawn: device id, access code, address
    // (top to bottom, left to right).
    std::vector<Box> fields;
    const bool drawn = eventually(
        [&] {
          const auto shot = x_.picture(*x_.find("main"));
          fields = shot ? areas_of(*shot, kInputFill, 100, 20) : std::vector<Box>{};
          return fields.size() == 3;
        },
        testing::kAppStartLimit);
    if (!drawn) return std::nullopt;
    address_field_ = fields[2];
    click("main", fields[0].cx(), fields[0].cy());
    // Keys typed before the field has the focus would be lost: wait for its focus ring (its
    // rounded corners cut it into sides; the top side is a line as wide as the field).
    const bool focused = eventually(
        [&] {
          const auto shot = x_.picture(*x_.find("main"));
          return shot && !areas_of(*shot, kFocusedInputBorder, 100, 1, kRingTolerance).empty();
        },
        std::chrono::seconds(20));
    if (!focused) return std::nullopt;
    // From field to field by Tab: keys keep their order, a click could overtake them.
    const std::pair<std::string, std::string> typed[] = {
        {std::to_string(host_->device_id()), "Tab"},
        {host_->access_code(), "Tab"},
        {"127.0.0.1:" + std::to_string(port != 0 ? port : host_->listen_port()), "Return"}};
    for (const auto& [text, then] : typed) {
      if (xdotool({"type", "--delay", "20", text}) != 0 || xdotool({"key", then}) != 0)
        return std::nullopt;
    }
    return viewer_bars();
  }

  /// Connects again from the main page's connect bar, still filled: a click into its address
  /// field and Enter. The bars' box as connect_from_main_page.
  std::optional<Box> connect_again_from_main_page() {
    click("main", address_field_.cx(), address_field_.cy());
    if (xdotool({"key", "Return"}) != 0) return std::nullopt;
    return viewer_bars();
  }

  /// Waits until the viewer is shown with the host's bars; their box in the viewer window.
  std::optional<Box> viewer_bars() {
    std::optional<Box> bars;
    eventually(
        [&] {
          auto viewer = x_.find("viewer");
          if (!viewer || !x_.geometry(*viewer).mapped) return false;
          shot_ = x_.picture(*viewer);
          bars = shot_ ? shown_bars(*shot_) : std::nullopt;
          return bars.has_value();
        },
        testing::kAppStartLimit);
    return bars;
  }

  /// Paints the patch at the centre of the host's screen `rgb`.
  bool paint_patch(std::uint32_t rgb) {
    return ov::testing::fill_root(host_screen_.display(), kPatchX, kPatchY, kPatch, kPatch, rgb);
  }

  /// Waits until the viewer, whose bars lie at `bars`, shows the patch `rgb`; keeps what it
  /// showed as artefact `name`. Error: the colour it stayed on.
  std::expected<void, std::string> viewer_ends_on_patch(const Box& bars, std::uint32_t rgb,
                                                        const std::string& name) {
    const int x = bars.x + (kPatchX + kPatch / 2) * bars.w / kHostW;
    const int y = bars.y + (kPatchY + kPatch / 2) * bars.h / kHostH;
    std::uint32_t shown = 0;
    const bool ended = eventually(
        [&] {
          shot_ = x_.picture(*x_.find("viewer"));
          if (!shot_) return false;
          shown = shot_->pixels[static_cast<std::size_t>(y) * shot_->width + x];
          return testing::near_rgb(shown, rgb, 24);
        },
        std::chrono::seconds(20));
    if (shot_) testing::keep_artefact(*shot_, name);
    if (ended) return {};
    std::ostringstream text;
    text << "the viewer stayed on " << std::hex << shown << " instead of " << rgb;
    return std::unexpected(text.str());
  }

  ov::testing::Xvfb host_screen_{kHostW, kHostH};
  log::testing::Capture host_log_{"ov_host"};
  rt::Runtime runtime_{{.worker_threads = 2}};
  std::optional<testsupport::HostUnderTest> host_;
  XWindows x_{screen_.display()};
  std::optional<XPicture> shot_;  ///< the viewer as last looked at
  Box address_field_;             ///< the main page's address field
  std::optional<testsupport::Child> app_;
};

TEST_F(AppViewerWindowTest, ShowsTheHostsPictureAndSendsThePointerAndKeysThere) {
  const auto bars = connect_from_main_page();
  ASSERT_TRUE(bars.has_value()) << "the viewer never showed the host's bars";
  testing::keep_artefact(*shot_, "viewer_window");
  // The picture keeps the host's proportions inside the viewer.
  EXPECT_NEAR(static_cast<double>(bars->w) / bars->h, static_cast<double>(kHostW) / kHostH, 0.02);

  testsupport::XInputProbe probe(host_screen_.display());
  // The host's pointer starts at its screen's centre: a first move elsewhere makes the
  // click's arrival there count.
  const auto expect_pointer_at = [&](double fx, double fy) {
    const int want_x = static_cast<int>(fx * (kHostW - 1));
    const int want_y = static_cast<int>(fy * (kHostH - 1));
    std::pair<int, int> at;
    EXPECT_TRUE(eventually(
        [&] {
          at = probe.pointer();
          return std::abs(at.first - want_x) <= kPointerSlack &&
                 std::abs(at.second - want_y) <= kPointerSlack;
        },
        std::chrono::seconds(20)))
        << "host pointer at " << at.first << "," << at.second << "; want " << want_x << ","
        << want_y;
  };
  point("viewer", bars->x + bars->w / 4, bars->y + bars->h / 4);
  expect_pointer_at(0.25, 0.25);

  click("viewer", bars->cx(), bars->cy());
  expect_pointer_at(0.5, 0.5);
  const auto press = next_of(probe, XCB_BUTTON_PRESS);
  ASSERT_TRUE(press.has_value()) << "no button press on the host";
  EXPECT_EQ(press->detail, 1);
  EXPECT_NEAR(press->x, kHostW / 2.0, kPointerSlack + 1);
  EXPECT_NEAR(press->y, kHostH / 2.0, kPointerSlack + 1);

  // The click gave the picture the keyboard: a letter reaches the host's focused window.
  ASSERT_EQ(xdotool({"type", "k"}), 0);
  const auto key = next_of(probe, XCB_KEY_PRESS);
  ASSERT_TRUE(key.has_value()) << "no key press on the host";
  EXPECT_EQ(key->keysym, std::uint32_t{'k'});
}

TEST_F(AppViewerWindowTest, TheQualityMenuRestartsTheHostsStreamAtTheChosenLevel) {
  ASSERT_TRUE(connect_from_main_page().has_value()) << "the viewer never showed the host's bars";
  ASSERT_TRUE(host_log_.wait_for("开流：档=均衡", std::chrono::seconds(20)));

  // The title bar's first enabled button is the quality button, the next one lies past the
  // empty stretch after it; the menu opens below the quality button.
  std::vector<Box> buttons;
  ASSERT_TRUE(eventually([&] {
    shot_ = x_.picture(*x_.find("viewer"));
    buttons = shot_ ? areas_of(*shot_, kViewerButton, 20, 14) : std::vector<Box>{};
    std::sort(buttons.begin(), buttons.end(), [](const Box& a, const Box& b) { return a.x < b.x; });
    return buttons.size() >= 2;
  })) << "the title bar's buttons are not enabled";
  click("viewer", buttons[0].cx(), buttons[0].cy());
  // Away from the quality button, whose tooltip would lie over the menu.
  point("viewer", (buttons[0].x + buttons[0].w + buttons[1].x) / 2, buttons[0].cy());

  // The current level's item (均衡) is marked; 流畅, 均衡, 高清, 原画 follow each other 2px
  // apart, each with a 1px border around the marked fill.
  Box marked;
  ASSERT_TRUE(eventually(
      [&] {
        shot_ = x_.picture(*x_.find("viewer"));
        if (!shot_) return false;
        const auto menu = areas_of(*shot_, kQualityMenuFill, 60, 60);
        const auto items = areas_of(*shot_, kQualityMenuMarked, 40, 12);
        if (menu.size() != 1 || items.size() != 1) return false;
        marked = items[0];
        // No tooltip in front: the whole menu, from its first item to its last, is seen.
        const int pitch = marked.h + 2 + 2;
        return menu[0].y < marked.y - pitch &&
               menu[0].y + menu[0].h > marked.y + 2 * pitch + marked.h;
      },
      std::chrono::seconds(20)))
      << "the quality menu did not open";
  const int pitch = marked.h + 2 + 2;
  click("viewer", marked.cx(), marked.cy() + 2 * pitch);

  EXPECT_TRUE(host_log_.wait_for("开流：档=原画", std::chrono::seconds(20)));
}

TEST_F(AppViewerWindowTest, AfterABurstTheStillScreenShowsTheLastPicture) {
  // Each round two changes of the host's screen whose pictures reach the program 10 ms
  // apart, as a busy network or a slow decode delivers them; then the screen stands still
  // and the host sends nothing more: the viewer must end on the second picture.
  testing::PairingRelay relay(host_->listen_port(), std::chrono::milliseconds(10));
  const auto bars = connect_from_main_page(relay.port());
  ASSERT_TRUE(bars.has_value()) << "the viewer never showed the host's bars";
  constexpr std::uint32_t kRounds[][2] = {
      {0xff00ff, 0x00ffff}, {0xffff00, 0x0000ff}, {0x00ff00, 0xff00ff}, {0x000000, 0xffff00}};
  for (int round = 0; round < static_cast<int>(std::size(kRounds)); ++round) {
    const auto [first, last] = kRounds[round];
    relay.arm();
    ASSERT_TRUE(paint_patch(first));
    ASSERT_TRUE(eventually([&] { return relay.holding(); }, std::chrono::seconds(20)))
        << "round " << round << ": the host sent no picture of the first change";
    ASSERT_TRUE(paint_patch(last));
    ASSERT_TRUE(eventually([&] { return relay.pairs() == round + 1; }, std::chrono::seconds(20)))
        << "round " << round << ": the host sent no picture of the second change";
    const auto ended =
        viewer_ends_on_patch(*bars, last, "viewer_burst_round_" + std::to_string(round));
    ASSERT_TRUE(ended) << "round " << round << ": " << ended.error();
  }
}

TEST_F(AppViewerWindowTest, ClosingTheViewerRightAfterAConnectHidesItAtOnceAndEndsTheSession) {
  ASSERT_TRUE(connect_from_main_page().has_value()) << "the viewer never showed the host's bars";
  const auto sessions = [&] { return host_->state()->sessions_before_epoch(UINT64_MAX).size(); };
  // Closed as soon as the picture shows, several times over: the close alone, with no other
  // input reaching the program afterwards, must hide the viewer and end the session.
  for (int round = 1; round <= 3; ++round) {
    if (round > 1) {
      ASSERT_TRUE(connect_again_from_main_page().has_value()) << "round " << round;
    }
    const auto viewer = x_.find("viewer");
    ASSERT_TRUE(viewer.has_value());
    x_.request_close(*viewer);
    EXPECT_TRUE(eventually([&] { return !x_.geometry(*viewer).mapped; }, kCloseLimit))
        << "round " << round << ": the viewer stayed on screen";
    EXPECT_TRUE(eventually([&] { return sessions() == 0; }, kCloseLimit))
        << "round " << round << ": the host still holds the session";
    ASSERT_TRUE(app_->running());
  }
  if (const auto shot = x_.picture(*x_.find("main"))) {
    testing::keep_artefact(*shot, "viewer_window_closed_main");
  }
}

TEST_F(AppViewerWindowTest, AViewerDestroyedFromOutsideEndsItsSessionAndANewOneShowsTheNext) {
  ASSERT_TRUE(connect_from_main_page().has_value()) << "the viewer never showed the host's bars";
  const auto sessions = [&] { return host_->state()->sessions_before_epoch(UINT64_MAX).size(); };
  const auto lost = x_.find("viewer");
  ASSERT_TRUE(lost.has_value());

  // Its X window destroyed by another client, not closed: the session ends as a close ends
  // it, and the program has a viewer window again, hidden.
  x_.destroy(*lost);
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }, kCloseLimit))
      << "the host still holds the session";
  EXPECT_TRUE(eventually(
      [&] {
        const auto viewer = x_.find("viewer");
        return viewer && *viewer != *lost && !x_.geometry(*viewer).mapped;
      },
      kCloseLimit))
      << "no new viewer window";
  ASSERT_TRUE(app_->running());
  // The main page knows: no session to open a picture of.
  EXPECT_TRUE(eventually([&] {
    const auto open = probe_.element("main", "#btn-show-viewer");
    return open && !open->enabled;
  })) << "打开画面 still offered";

  // The next connect shows the picture in the new window, and 打开画面 reaches it.
  const auto bars = connect_again_from_main_page();
  ASSERT_TRUE(bars.has_value()) << "the new viewer never showed the host's bars";
  if (shot_) testing::keep_artefact(*shot_, "viewer_window_after_destroyed");
  ASSERT_TRUE(click_element("main", "#btn-show-viewer").has_value());
  EXPECT_TRUE(viewer_bars().has_value());
  EXPECT_EQ(sessions(), 1u);
  EXPECT_NE(*x_.find("viewer"), *lost);
  app_->stop();
  EXPECT_EQ(testing::glib_faults(app_->err()), "");
}

TEST_F(AppViewerWindowTest, ClosingTheViewerOfAViewerOnlyLaunchQuitsAtOnceWhileItStillConnects) {
  // Launched to connect to an address that never answers: the attempt would wait minutes.
  const UnansweredPort nowhere;
  app_->stop();
  auto launch = env();
  launch["OVALINK_AUTO_CONNECT"] = "1";
  launch["OVALINK_DEVICE"] = std::to_string(host_->device_id());
  launch["OVALINK_PASSWORD"] = host_->access_code();
  launch["OVALINK_ADDR"] = "127.0.0.1:" + std::to_string(nowhere.port());
  app_.emplace(OV_OVALINK_PATH, std::vector<std::string>{}, launch);
  ASSERT_TRUE(wait_for_windows(x_, *app_, "viewer"));
  const auto gui_log = [&] {
    std::ifstream in(dir_.path() / "ovalink" / "logs" / "gui.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(eventually([&] {
    return gui_log().find("自动连接 path=direct") != std::string::npos;
  })) << gui_log();

  x_.request_close(*x_.find("viewer"));
  EXPECT_TRUE(eventually([&] { return !app_->running(); }, kCloseLimit))
      << "the program waited for its connect attempt";
  EXPECT_EQ(app_->finish(), 0);
}

TEST_F(AppViewerWindowTest, ReconnectAfterTheHostEndedADirectSessionReachesTheSameAddress) {
  ASSERT_TRUE(connect_from_main_page().has_value()) << "the viewer never showed the host's bars";
  ASSERT_EQ(host_->state()->end_sessions("测试结束"), 1u);

  // The viewer offers "重新连接": the one enabled button, in the status bar at the bottom.
  std::vector<Box> buttons;
  ASSERT_TRUE(eventually(
      [&] {
        shot_ = x_.picture(*x_.find("viewer"));
        buttons = shot_ ? areas_of(*shot_, kViewerButton, 20, 14) : std::vector<Box>{};
        return buttons.size() == 1 && buttons[0].y > shot_->height * 3 / 4;
      },
      std::chrono::seconds(20)))
      << "no reconnect button";
  testing::keep_artefact(*shot_, "viewer_window_reconnect_offered");
  click("viewer", buttons[0].cx(), buttons[0].cy());
  EXPECT_TRUE(viewer_bars().has_value()) << "the reconnect did not bring the picture back";
  EXPECT_TRUE(
      eventually([&] { return host_->state()->sessions_before_epoch(UINT64_MAX).size() == 1; }));
}

TEST_F(AppViewerWindowTest, ABurstIntoAPageTooSlowToTakeItEndsOnTheLastPicture) {
  const auto bars = connect_from_main_page();
  ASSERT_TRUE(bars.has_value()) << "the viewer never showed the host's bars";
  // The three windows' pages share one web process.
  const auto pages = descendants_named(app_->pid(), "WebKitWebProces");
  ASSERT_EQ(pages.size(), 1u);
  // More changes than the page may have on their way to it, each far enough from the next
  // for the program to send its own picture of it; the page takes none while they come.
  constexpr std::uint32_t kBurst[] = {0xff00ff, 0x00ffff, 0xffff00, 0x0000ff, 0x00ff00, 0xff8000};
  constexpr auto kBetweenChanges = std::chrono::milliseconds(300);
  {
    const Stopped page(pages.front());
    ASSERT_TRUE(page.ok());
    for (const auto colour : kBurst) {
      ASSERT_TRUE(paint_patch(colour));
      std::this_thread::sleep_for(kBetweenChanges);
    }
  }
  const auto ended =
      viewer_ends_on_patch(*bars, kBurst[std::size(kBurst) - 1], "viewer_burst_into_slow_page");
  EXPECT_TRUE(ended) << ended.error();
}

TEST_F(AppViewerWindowTest, EachNotchOfTheWheelTurnsTheHostsWheelByOneNotch) {
  const auto bars = connect_from_main_page();
  ASSERT_TRUE(bars.has_value()) << "the viewer never showed the host's bars";
  testsupport::XInputProbe probe(host_screen_.display());
  point("viewer", bars->cx(), bars->cy());
  constexpr int kNotches = 5;
  // X buttons 4 and 5: the wheel turned up and down, on both screens.
  for (const std::uint8_t button : {std::uint8_t{4}, std::uint8_t{5}}) {
    ASSERT_EQ(xdotool({"click", "--repeat", std::to_string(kNotches), "--delay", "150",
                       std::to_string(button)}),
              0);
    int presses = 0;
    while (presses < kNotches) {
      const auto press = next_of(probe, XCB_BUTTON_PRESS);
      if (!press) break;
      if (press->detail == button) ++presses;
    }
    // Nothing more follows: a notch is never counted twice.
    while (auto seen = probe.next(std::chrono::seconds(2))) {
      if (seen->response == XCB_BUTTON_PRESS && seen->detail == button) ++presses;
    }
    EXPECT_EQ(presses, kNotches) << "button " << int{button};
  }
}

TEST_F(AppViewerWindowTest, ASilentLinkIsCountedAndTheReasonItBrokeStaysSaidOnce) {
  SilencingRelay relay(host_->listen_port());
  ASSERT_TRUE(connect_from_main_page(relay.port()).has_value())
      << "the viewer never showed the host's bars";
  const auto text_of = [&](const char* selector) {
    const auto box = probe_.element("viewer", selector);
    return box ? box->text : std::string();
  };
  // The host's figures arrive every two seconds while the link carries them.
  ASSERT_TRUE(
      eventually([&] { return text_of("#st-kbps").ends_with(" kbps"); }, std::chrono::seconds(30)))
      << "no figures: " << text_of("#st-fps");

  relay.silence();
  const std::string kSilent = " 秒未收到画面";
  ASSERT_TRUE(
      eventually([&] { return text_of("#st-fps").ends_with(kSilent); }, std::chrono::seconds(30)))
      << "the status bar still shows " << text_of("#st-fps") << " " << text_of("#st-kbps");
  EXPECT_EQ(text_of("#st-kbps"), "");
  // The count goes on.
  const auto seconds = [&] { return std::atoi(text_of("#st-fps").c_str()); };
  const int first = seconds();
  EXPECT_TRUE(eventually([&] { return seconds() > first; }, std::chrono::seconds(20)));
  shot_ = x_.picture(*x_.find("viewer"));
  if (shot_) testing::keep_artefact(*shot_, "viewer_window_link_silent");

  relay.cut();
  const std::string kLost = "连接断开";
  ASSERT_TRUE(eventually([&] { return text_of("#screen-placeholder .ph-title") == kLost; },
                         std::chrono::seconds(30)))
      << "the viewer shows " << text_of("#screen-placeholder .ph-title");
  // The message bar hides itself after a while; the reason stays, said once.
  const auto message = probe_.element("viewer", "#message");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->text, kLost + "：" + text_of("#screen-placeholder .ph-sub"));
  EXPECT_TRUE(eventually(
      [&] {
        const auto shown = probe_.element("viewer", "#message");
        return shown && shown->width == 0;
      },
      std::chrono::seconds(30)))
      << "the message bar stayed";
  EXPECT_EQ(text_of("#screen-placeholder .ph-title"), kLost);
  const auto reason = text_of("#screen-placeholder .ph-sub");
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(reason.starts_with(kLost)) << reason;
  EXPECT_EQ(text_of("#st-fps"), "");
  // What the window shows once it has painted the hidden message bar.
  EXPECT_TRUE(eventually([&] {
    shot_ = x_.picture(*x_.find("viewer"));
    return shot_ && areas_of(*shot_, kMessageFill, 20, 10).empty();
  })) << "the message bar is still painted";
  if (shot_) testing::keep_artefact(*shot_, "viewer_window_link_lost");
}

}  // namespace ov::desktop::viewer_window_test
