// Remote control end to end: a real host run on a private Xvfb and a controller over a real
// session link; what the controller sends is read back from the X server, and a click that
// paints shows in the controller's decoded video.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "codec/h264_decoder.h"
#include "log/testing.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/host_under_test.h"
#include "tests/support/x_input_probe.h"
#include "tests/support/xvfb.h"

namespace ov::e2e {
namespace {

using session::InputEvent;
using session::SessionMessage;
using testsupport::HostUnderTest;
using testsupport::XInputProbe;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kControlW = 1920;
constexpr std::uint32_t kControlH = 1080;

/// A host on a fresh 1920×1080 screen with remote control allowed, and one controller link.
struct ControlledHost {
  ov::testing::Xvfb xvfb{kControlW, kControlH};
  log::testing::Capture log{"ov_host"};
  std::optional<rt::Runtime> runtime;
  std::optional<HostUnderTest> host;
  std::optional<controller::SessionLink> link;

  ControlledHost() {
    xvfb.use();
    runtime.emplace(rt::RuntimeOptions{.worker_threads = 4});
    host.emplace(*runtime);
    host->config().allow_control->store(true);
    auto dialled =
        runtime->block_on(dial(host->endpoint(), host->access_code(), host->device_id()));
    if (!dialled) throw std::runtime_error(dialled.error().chain());
    link.emplace(std::move(*dialled));
  }
  bool send(InputEvent event) {
    return runtime->block_on(controller::send_message(&*link, SessionMessage::Input{event}))
        .has_value();
  }
};

std::pair<int, int> at(int x, int y) { return {x, y}; }

TEST(RemoteControlE2eTest, InputFromTheControllerReachesTheXServer) {
  ControlledHost c;
  XInputProbe probe(c.xvfb.display());
  const std::pair<InputEvent, std::pair<int, int>> moves[] = {
      {InputEvent::Move{32768, 32768}, at(959, 539)},
      {InputEvent::Move{0, 0}, at(0, 0)},
      {InputEvent::Move{65535, 65535}, at(1919, 1079)},
      {InputEvent::Move{32768, 32768}, at(959, 539)},
  };
  for (const auto& [move, want] : moves) {
    ASSERT_TRUE(c.send(move));
    EXPECT_TRUE(eventually([&] { return probe.pointer() == want; }))
        << want.first << "," << want.second;
  }
  struct Row {
    InputEvent event;
    std::uint8_t response;
    std::uint8_t button;
    std::uint32_t keysym;
  };
  const Row rows[] = {
      {InputEvent::Button{1, true}, XCB_BUTTON_PRESS, 1, 0},
      {InputEvent::Button{1, false}, XCB_BUTTON_RELEASE, 1, 0},
      {InputEvent::Button{2, true}, XCB_BUTTON_PRESS, 3, 0},
      {InputEvent::Button{2, false}, XCB_BUTTON_RELEASE, 3, 0},
      {InputEvent::Button{3, true}, XCB_BUTTON_PRESS, 2, 0},
      {InputEvent::Button{3, false}, XCB_BUTTON_RELEASE, 2, 0},
      {InputEvent::Wheel{-120}, XCB_BUTTON_PRESS, 5, 0},
      {InputEvent::Wheel{120}, XCB_BUTTON_PRESS, 4, 0},
      {InputEvent::Key{0x41, true}, XCB_KEY_PRESS, 0, 'a'},
      {InputEvent::Key{0x41, false}, XCB_KEY_RELEASE, 0, 'a'},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(c.send(row.event));
    auto seen = probe.next();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->response, row.response);
    if (row.keysym != 0) {
      EXPECT_EQ(seen->keysym, row.keysym);
      continue;
    }
    EXPECT_EQ(seen->detail, row.button);
    EXPECT_EQ(at(seen->x, seen->y), at(959, 539));
    if (row.button >= 4) {
      auto release = probe.next();  // a wheel notch is a click
      ASSERT_TRUE(release.has_value());
      EXPECT_EQ(release->response, XCB_BUTTON_RELEASE);
    }
  }

  // View only: nothing arrives, one warning however many events.
  c.host->config().allow_control->store(false);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.send(InputEvent::Button{1, i % 2 == 0}));
  ASSERT_TRUE(c.send(InputEvent::Move{0, 0}));
  ASSERT_TRUE(c.runtime->block_on(echo(&*c.link, "after")).has_value());  // all handled by now
  EXPECT_FALSE(probe.next(std::chrono::milliseconds(200)).has_value());
  EXPECT_EQ(probe.pointer(), at(959, 539));
  EXPECT_EQ(count_containing(c.log, "收到远端键鼠但当前为「只转画面」"), 1u);
}

TEST(RemoteControlE2eTest, AControllerDroppingMidDragLeavesNoButtonPressed) {
  ControlledHost c;
  XInputProbe probe(c.xvfb.display());
  ASSERT_TRUE(c.send(InputEvent::Move{10000, 10000}));
  ASSERT_TRUE(c.send(InputEvent::Button{1, true}));
  ASSERT_TRUE(c.send(InputEvent::Move{20000, 20000}));
  ASSERT_TRUE(eventually([&] { return probe.button_mask() == 0x100; }));
  c.link.reset();  // the connection drops without a Bye
  EXPECT_TRUE(eventually([&] { return probe.button_mask() == 0; }));
}

/// A full-screen window that paints a 64×64 square, top-left corner at the click, for every
/// left-button press; runs its event loop on a thread of its own.
class ClickPainter {
 public:
  static constexpr std::uint16_t kSide = 64;

  explicit ClickPainter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                      screen->width_in_pixels, screen->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    gc_ = xcb_generate_id(c_);
    const std::uint32_t white = 0xffffff;
    xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND, &white);
    xcb_map_window(c_, window_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] { loop(); });
  }
  ~ClickPainter() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  ClickPainter(const ClickPainter&) = delete;
  ClickPainter& operator=(const ClickPainter&) = delete;

 private:
  void loop() {
    while (!stop_) {
      xcb_generic_event_t* event = xcb_poll_for_event(c_);
      if (!event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if ((event->response_type & 0x7f) == XCB_BUTTON_PRESS) {
        const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
        const xcb_rectangle_t square{press->event_x, press->event_y, kSide, kSide};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &square);
        xcb_flush(c_);
      }
      std::free(event);
    }
  }
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool white_at(const codec::DecodedFrame& f, unsigned x, unsigned y) {
  const std::uint8_t* p = f.rgba.data() + (std::size_t{y} * f.width + x) * 4;
  return p[0] > 200 && p[1] > 200 && p[2] > 200;
}

TEST(RemoteControlE2eTest, AClickThatPaintsShowsInTheDecodedVideo) {
  ControlledHost c;
  ClickPainter painter(c.xvfb.display());
  auto decoder = codec::H264Decoder::create();
  ASSERT_TRUE(decoder.has_value());
  // Quality 3: the captured size unchanged, so screen pixels are picture pixels.
  ASSERT_TRUE(
      c.runtime->block_on(controller::send_message(&*c.link, SessionMessage::StreamStart{30, 3})));
  /// Reads and decodes until a picture satisfies `accept` or `limit` passes.
  auto picture_where = [&](auto accept, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto got = c.runtime->block_on(next_message(
          &*c.link, std::chrono::duration_cast<Clock::duration>(until - Clock::now())));
      if (!got) return false;
      if (!*got) continue;
      const auto* video = std::get_if<SessionMessage::Video>(&(*got)->value);
      if (!video) continue;
      auto frames = decoder->decode(video->data);
      if (!frames) continue;
      for (const auto& frame : *frames) {
        if (accept(frame)) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(picture_where(
      [](const codec::DecodedFrame& f) { return f.width == kControlW && !white_at(f, 500, 300); },
      kWait));
  // Move(17476, 18204) lands on pixel (511, 299): the square spans 511..574 × 299..362.
  // How soon it shows is a figure (bench_remote_control: input to the X server; bench_glass:
  // screen to decoded picture), not a check: a loaded machine takes longer.
  ASSERT_TRUE(c.send(InputEvent::Move{17476, 18204}));
  ASSERT_TRUE(c.send(InputEvent::Button{1, true}));
  ASSERT_TRUE(c.send(InputEvent::Button{1, false}));
  EXPECT_TRUE(picture_where(
      [](const codec::DecodedFrame& f) { return white_at(f, 540, 330) && !white_at(f, 500, 330); },
      kWait))
      << "no decoded picture shows the painted click";
}

}  // namespace
}  // namespace ov::e2e
