// Remote input through the session dispatch into a private Xvfb, read back from the server.

#include "host/input/input_injector.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <vector>

#include "host/input/input_desktop.h"
#include "host/session/session_dispatch.h"
#include "host/state/host_state.h"
#include "host/tests/test_support.h"
#include "log/testing.h"
#include "runtime/oneshot.h"
#include "runtime/unbounded_channel.h"
#include "session/sealing.h"
#include "tests/support/x_input_probe.h"
#include "tests/support/xvfb.h"

namespace ov::host {
namespace {

using session::InputEvent;
using session::SessionKey;
using session::SessionMessage;
using testing::eventually;
using testsupport::XInputProbe;
using testsupport::XInputSeen;

// The same id goes into the session key and the registration, so sealed messages dispatched below
// match this session.
constexpr std::uint32_t kInputSessionId = 0x80000011;

/// A host state with one registered session whose Input messages go through the dispatcher
/// into a 1920×1080 Xvfb, and a probe window on that screen.
struct InputSession {
  log::testing::Capture log{"ov_host"};
  // The screen size fixes the expected pixels, for example a centre move of 32768 lands at
  // 959,539.
  ov::testing::Xvfb xvfb{1920, 1080};
  std::shared_ptr<HostState> state;
  SharedFlag allow = make_shared_flag(true);
  SessionKey key{crypto::Secret32(Bytes32{7, 7, 7}), kInputSessionId};
  rt::UnboundedChannel<protocol::Frame> link = rt::unbounded_channel<protocol::Frame>();
  RevokeReceiver revoke;
  SessionRegistration registration;
  std::unique_ptr<XInputProbe> probe;

  InputSession() {
    xvfb.use();
    capture_geometry().width = 0;  // no capture in these tests: the screen's own size is used
    capture_geometry().height = 0;
    state = HostState::create(42, 5000, allow);
    auto signal = rt::oneshot<void>();
    revoke = std::move(signal.receiver);
    // The registration is kept so that a test can later pass it to remove_session to end the
    // session.
    registration = state->register_session(kInputSessionId, key, link.sender, link::VideoMailbox{},
                                           std::move(signal.sender));
    probe = std::make_unique<XInputProbe>(xvfb.display());
  }
  // Seals the event with the session key, as a controller would, and hands the payload to
  // dispatch_session_message; a failed dispatch fails the test at once.
  void send(InputEvent event) {
    const Bytes payload = session::seal_message(key, SessionMessage::Input{event}).payload;
    ASSERT_TRUE(dispatch_session_message(*state, payload, link.sender).has_value());
  }
  // Polls through eventually instead of reading once, so the injected move has time to reach the
  // server.
  bool pointer_at(int x, int y) {
    return eventually([&] { return probe->pointer() == std::pair{x, y}; });
  }
};

// The expected values fit x*(w-1)/65535 rounded down plus the origin: 32768*1919/65535 is about
// 959.5 and gives 959, and 65535 on a 1280-wide screen at origin 1920 gives 1920+1279=3199. A
// 1-pixel width always gives the origin itself.
TEST(InputInjectorTest, MapsNormalisedPositionsOntoCapturedPixels) {
  struct Row {
    std::uint16_t x, y;
    std::int32_t ox, oy;
    std::uint32_t w, h;
    PixelPoint want;
  };
  const Row rows[] = {
      {32768, 32768, 0, 0, 1920, 1080, {959, 539}},         {0, 0, 0, 0, 1920, 1080, {0, 0}},
      {65535, 65535, 0, 0, 1920, 1080, {1919, 1079}},       {0, 0, 1920, 0, 1280, 1024, {1920, 0}},
      {65535, 0, 1920, 0, 1280, 1024, {3199, 0}},           {40000, 40000, 5, 6, 1, 1, {5, 6}},
      {65535, 65535, 0, 0, 100000, 100000, {99999, 99999}},  // 64-bit products
  };
  for (const Row& r : rows) {
    EXPECT_EQ(map_to_pixels(r.x, r.y, r.ox, r.oy, r.w, r.h), r.want) << r.x << "," << r.y;
  }
}

TEST(InputInjectorTest, MovesLandOnTheExactPixel) {
  InputSession s;
  s.send(InputEvent::Move{32768, 32768});
  EXPECT_TRUE(s.pointer_at(959, 539));
  s.send(InputEvent::Move{0, 0});
  EXPECT_TRUE(s.pointer_at(0, 0));
  s.send(InputEvent::Move{65535, 65535});
  EXPECT_TRUE(s.pointer_at(1919, 1079));
}

// Remote buttons 2 and 3 arrive as X buttons 3 and 2, swapped. Button events must also report the
// pointer position 959,539 set just above.
TEST(InputInjectorTest, ButtonsWheelAndKeysArriveAsTheirXCounterparts) {
  InputSession s;
  s.send(InputEvent::Move{32768, 32768});
  ASSERT_TRUE(s.pointer_at(959, 539));
  struct Row {
    InputEvent event;
    std::uint8_t response;
    std::uint8_t detail;  // X button (0 for keys)
    std::uint32_t keysym;
  };
  const std::vector<Row> rows = {
      {InputEvent::Button{1, true}, XCB_BUTTON_PRESS, 1, 0},
      {InputEvent::Button{1, false}, XCB_BUTTON_RELEASE, 1, 0},
      {InputEvent::Button{2, true}, XCB_BUTTON_PRESS, 3, 0},
      {InputEvent::Button{2, false}, XCB_BUTTON_RELEASE, 3, 0},
      {InputEvent::Button{3, true}, XCB_BUTTON_PRESS, 2, 0},
      {InputEvent::Button{3, false}, XCB_BUTTON_RELEASE, 2, 0},
      {InputEvent::Key{0x41, true}, XCB_KEY_PRESS, 0, 'a'},
      {InputEvent::Key{0x41, false}, XCB_KEY_RELEASE, 0, 'a'},
      {InputEvent::Key{0x70, true}, XCB_KEY_PRESS, 0, 0xffbe},  // F1
      {InputEvent::Key{0x70, false}, XCB_KEY_RELEASE, 0, 0xffbe},
  };
  for (const Row& row : rows) {
    s.send(row.event);
    const std::optional<XInputSeen> seen = s.probe->next();
    ASSERT_TRUE(seen.has_value()) << int(row.response) << " " << int(row.detail);
    EXPECT_EQ(seen->response, row.response);
    if (row.keysym == 0) {
      EXPECT_EQ(seen->detail, row.detail);
      EXPECT_EQ(std::pair(int{seen->x}, int{seen->y}), std::pair(959, 539));
    } else {
      EXPECT_EQ(seen->keysym, row.keysym);
    }
  }
  // Wheel: -120 is one notch towards the user (button 5), +120 one away (button 4); two
  // half notches make one.
  for (const auto& [deltas, button] : std::vector<std::pair<std::vector<std::int16_t>, int>>{
           {{-120}, 5}, {{120}, 4}, {{60, 60}, 4}}) {
    // The two +60 deltas produce one press and release pair only once they add up to 120.
    for (std::int16_t delta : deltas) s.send(InputEvent::Wheel{delta});
    for (std::uint8_t response : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
      const std::optional<XInputSeen> seen = s.probe->next();
      ASSERT_TRUE(seen.has_value()) << button;
      EXPECT_EQ(seen->response, response);
      EXPECT_EQ(seen->detail, button);
    }
  }
  // A quiet 100 ms at the end shows that no extra events were produced, such as a click for a
  // leftover half notch.
  EXPECT_FALSE(s.probe->next(std::chrono::milliseconds(100)).has_value());
}

// The wheel turns where the pointer is: after the local user moved it, not at the last
// remote move, and without moving it back there.
TEST(InputInjectorTest, TheWheelTurnsWhereThePointerIsAndLeavesItThere) {
  InputSession s;
  s.send(InputEvent::Move{0, 0});
  ASSERT_TRUE(s.pointer_at(0, 0));
  // warp stands in for the local user moving the pointer directly on the server.
  s.probe->warp(500, 500);
  ASSERT_EQ(s.probe->pointer(), std::pair(500, 500));
  s.send(InputEvent::Wheel{-120});
  for (std::uint8_t response : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
    const std::optional<XInputSeen> seen = s.probe->next();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->response, response);
    EXPECT_EQ(seen->detail, 5);
    EXPECT_EQ(std::pair(int{seen->x}, int{seen->y}), std::pair(500, 500));
  }
  // The pointer stays at 500,500 after the wheel instead of jumping back to the last remote
  // position.
  EXPECT_EQ(s.probe->pointer(), std::pair(500, 500));
}

// Buttons 4 and 0 and virtual key 0x07 have no mapping. Each is logged and dropped, nothing
// reaches the server, and no button is counted as held.
TEST(InputInjectorTest, UnknownButtonOrKeyOnlyWarns) {
  InputSession s;
  log::testing::Capture inject_log("ov_host::input_inject");
  s.send(InputEvent::Button{4, true});
  s.send(InputEvent::Button{0, true});
  s.send(InputEvent::Key{0x07, true});
  EXPECT_TRUE(inject_log.contains("忽略未知鼠标键 button=4"));
  EXPECT_TRUE(inject_log.contains("忽略未知鼠标键 button=0"));
  EXPECT_TRUE(inject_log.contains("SendInput(KEY) 失败"));
  EXPECT_FALSE(s.probe->next(std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(s.state->input().pressed_buttons(), 0u);
}

TEST(InputInjectorTest, ViewOnlyDropsEverythingWithOneWarning) {
  InputSession s;
  // Clearing the shared flag turns on view-only mode, so the move and the ten button events that
  // follow are all dropped.
  s.allow->store(false);
  s.send(InputEvent::Move{0, 0});
  for (int i = 0; i < 10; ++i) s.send(InputEvent::Button{1, i % 2 == 0});
  EXPECT_FALSE(s.probe->next(std::chrono::milliseconds(200)).has_value());
  EXPECT_NE(s.probe->pointer(), std::pair(0, 0));  // Xvfb starts the pointer mid-screen
  int warnings = 0;
  for (const auto& text : s.log.texts()) {
    // The warning is counted across all eleven dropped events to show that it is logged once, not
    // once per event.
    if (text == "收到远端键鼠但当前为「只转画面」，已忽略（请切换为可被操作）") ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  // The switch applies from the next event.
  s.allow->store(true);
  s.send(InputEvent::Move{0, 0});
  EXPECT_TRUE(s.pointer_at(0, 0));
}

// Holding button 1 sets the X Button1 mask, 0x100. Removing the session must clear that mask,
// bring the pressed count back to 0, and send a release for the held shift key.
TEST(InputInjectorTest, EndingASessionReleasesWhatItHeld) {
  InputSession s;
  s.send(InputEvent::Move{1000, 1000});
  s.send(InputEvent::Button{1, true});
  s.send(InputEvent::Key{0x10, true});  // shift
  ASSERT_TRUE(eventually([&] { return s.probe->button_mask() == 0x100; }));
  EXPECT_EQ(s.state->input().pressed_buttons(), 1u);
  s.state->remove_session(s.registration);  // the controller dropped mid-drag
  EXPECT_TRUE(eventually([&] { return s.probe->button_mask() == 0; }));
  EXPECT_EQ(s.state->input().pressed_buttons(), 0u);
  bool shift_released = false;
  // Drains events until 500 ms pass with none, looking for a shift release among them.
  while (auto seen = s.probe->next(std::chrono::milliseconds(500))) {
    if (seen->response == XCB_KEY_RELEASE && seen->keysym == 0xffe1) shift_released = true;
  }
  EXPECT_TRUE(shift_released);
}

// Input desktop stub that always reports a changed input desktop and counts switches and SAS
// requests.
class FakeDesktop final : public InputDesktop {
 public:
  std::optional<InputDesktopProbe> input_desktop_changed() override {
    return InputDesktopProbe{"Winlogon", true};
  }
  bool switch_to_input_desktop() override {
    ++switches;
    return true;
  }
  void request_sas() override { ++sas; }
  int switches = 0;
  int sas = 0;
};

// Each of the two events triggers one switch to the input desktop, so switches ends at 2, and the
// Sas event reaches request_sas once. The previous desktop is put back before the assertions run.
TEST(InputInjectorTest, EveryEventFollowsTheInputDesktopAndSasGoesToIt) {
  InputSession s;
  auto fake = std::make_shared<FakeDesktop>();
  auto previous = replace_input_desktop(fake);
  s.send(InputEvent::Move{0, 0});
  s.send(InputEvent::Sas{});
  replace_input_desktop(previous);
  EXPECT_EQ(fake->switches, 2);
  EXPECT_EQ(fake->sas, 1);
}

// On X11 a Sas event is logged as unsupported rather than ending the session, and the move that
// follows shows input still works.
TEST(InputInjectorTest, SasOnX11IsLoggedAsUnsupported) {
  InputSession s;
  log::testing::Capture desktop_log("ov_host::desktop");
  s.send(InputEvent::Sas{});
  EXPECT_TRUE(desktop_log.contains("Ctrl+Alt+Del 在 X11 上无法由程序发出，已忽略"));
  s.send(InputEvent::Move{0, 0});  // the session goes on
  EXPECT_TRUE(s.pointer_at(0, 0));
}

}  // namespace
}  // namespace ov::host
