// The real program's floating ball, driven with the pointer as a user drives it: "驻球" puts
// the main window away for the ball, a right click opens and closes its panel, pressing and
// moving on the ball drags its window, and a plain click brings the main window back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "apps/ovalink/desktop/tests/support/app_under_test.h"
#include "tests/support/eventually.h"

namespace ov::desktop::app_ball_window_test {

using testing::RootPoint;
using testing::XWindows;
using testsupport::eventually;

constexpr auto kStartLimit = testing::kAppStartLimit;
/// The ball window's size, and its size while the panel is open.
constexpr int kBallSide = 88;
constexpr int kPanelWidth = 196;
constexpr int kPanelHeight = 300;
/// The centre of the round button in the ball window.
constexpr RootPoint kBallCentre{44, 44};
/// Colours of the ball page: the ball's rim, the panel's background and its quit button.
constexpr std::uint32_t kBallRim = 0x1aa3ad;
constexpr std::uint32_t kPanelBackground = 0x162226;
constexpr std::uint32_t kQuitRed = 0xe0564f;
/// The drag: this many steps of this many pixels each, with the button held.
constexpr int kDragSteps = 30;
constexpr RootPoint kDragStep{6, 4};
/// How long one step waits for the window to be handed to the pointer before the next.
constexpr auto kHandOverWait = std::chrono::seconds(1);
/// Where the pointer rests between actions: over none of the windows.
constexpr RootPoint kPointerAside{1500, 950};

std::string text(int value) { return std::to_string(value); }

class AppBallWindowTest : public testing::AppUnderTest {
 protected:
  /// Starts the program and waits for its main page to be drawn.
  void start(testsupport::Child& app, XWindows& x) {
    ASSERT_TRUE(x.ok());
    if (!wait_for_windows(x, app)) FAIL() << "no windows; stderr:\n" << app.err();
    std::optional<testing::XPicture> shot;
    ASSERT_TRUE(eventually(
        [&] {
          shot = x.picture(*x.find("main"));
          return shot && shot->colours() > 8;
        },
        kStartLimit));
  }

  /// Presses "驻球" once the page lets it be pressed, and waits for the ball to replace the
  /// main window.
  bool go_to_ball(XWindows& x) {
    const auto main = *x.find("main");
    const auto button = element_when("main", "#btn-to-ball");
    if (!button) return false;
    click_at({button->cx(), button->cy()}, "1");
    return eventually([&] { return !x.geometry(main).mapped && ball_shown(x); }, kStartLimit);
  }

  bool ball_shown(XWindows& x) { return geometry(x, "ball").mapped; }

  RootPoint ball_origin(XWindows& x) {
    return x.root_origin(*x.find("ball")).value_or(RootPoint{-1, -1});
  }

  RootPoint ball_centre(XWindows& x) {
    const auto origin = ball_origin(x);
    return {origin.x + kBallCentre.x, origin.y + kBallCentre.y};
  }

  bool ball_sized(XWindows& x, int width, int height) {
    const auto ball = geometry(x, "ball");
    return ball.mapped && ball.width == width && ball.height == height;
  }

  /// Clicks at `at`, then takes the pointer away so that no tooltip covers the windows.
  void click_at(RootPoint at, const char* button) {
    EXPECT_EQ(xdotool({"mousemove", text(at.x), text(at.y), "click", button, "mousemove",
                       text(kPointerAside.x), text(kPointerAside.y)}),
              0);
  }

  void move_pointer(RootPoint to) { EXPECT_EQ(xdotool({"mousemove", text(to.x), text(to.y)}), 0); }

  /// The ball window's picture once it is `width` × `height` and shows every colour of
  /// `colours`; none when that does not happen in time.
  std::optional<testing::XPicture> ball_picture(XWindows& x, int width, int height,
                                                std::initializer_list<std::uint32_t> colours) {
    std::optional<testing::XPicture> shot;
    const bool drawn = eventually(
        [&] {
          shot = x.picture(*x.find("ball"));
          return shot && shot->width == width && shot->height == height &&
                 std::ranges::all_of(colours, [&](std::uint32_t colour) {
                   return std::ranges::find(shot->pixels, colour) != shot->pixels.end();
                 });
        },
        kStartLimit);
    if (!drawn) return std::nullopt;
    return shot;
  }
};

TEST_F(AppBallWindowTest, TheBallOpensAndClosesItsPanelOnARightClick) {
  testsupport::Child app(OV_OVALINK_PATH, {}, env());
  XWindows x(screen_.display());
  ASSERT_NO_FATAL_FAILURE(start(app, x));
  ASSERT_TRUE(go_to_ball(x)) << app.err();
  EXPECT_FALSE(geometry(x, "main").mapped);
  EXPECT_TRUE(ball_sized(x, kBallSide, kBallSide));

  const auto ball = ball_picture(x, kBallSide, kBallSide, {kBallRim});
  ASSERT_TRUE(ball);
  testing::keep_artefact(*ball, "ball_window");

  click_at(ball_centre(x), "3");
  EXPECT_TRUE(eventually([&] { return ball_sized(x, kPanelWidth, kPanelHeight); }, kStartLimit))
      << geometry(x, "ball").width << "x" << geometry(x, "ball").height;
  const auto panel =
      ball_picture(x, kPanelWidth, kPanelHeight, {kBallRim, kPanelBackground, kQuitRed});
  ASSERT_TRUE(panel);
  testing::keep_artefact(*panel, "ball_panel");

  click_at(ball_centre(x), "3");
  EXPECT_TRUE(eventually([&] { return ball_sized(x, kBallSide, kBallSide); }, kStartLimit))
      << geometry(x, "ball").width << "x" << geometry(x, "ball").height;
  EXPECT_FALSE(geometry(x, "main").mapped);
  app.stop();
}

TEST_F(AppBallWindowTest, PressingAndMovingDragsTheBallAndAPlainClickBringsTheMainWindowBack) {
  testsupport::Child app(OV_OVALINK_PATH, {}, env());
  XWindows x(screen_.display());
  ASSERT_NO_FATAL_FAILURE(start(app, x));
  ASSERT_TRUE(go_to_ball(x)) << app.err();
  ASSERT_TRUE(ball_picture(x, kBallSide, kBallSide, {kBallRim}));

  const RootPoint from = ball_origin(x);
  const RootPoint press = ball_centre(x);
  ASSERT_EQ(xdotool({"mousemove", text(press.x), text(press.y), "mousedown", "1"}), 0);
  // The page hands the window to the shell once the pointer has travelled a few pixels with
  // the button held; from then on the window follows the pointer. Until it first moves each
  // step waits a little for the hand-over, after it each step waits for the window to follow.
  std::optional<int> followed_from;  // the step at which the window first moved
  RootPoint pointer = press;
  for (int i = 0; i < kDragSteps; ++i) {
    const RootPoint before = ball_origin(x);
    pointer = {pointer.x + kDragStep.x, pointer.y + kDragStep.y};
    move_pointer(pointer);
    const bool moved = eventually([&] { return ball_origin(x) != before; },
                                  followed_from ? testsupport::kEventually : kHandOverWait);
    if (followed_from) {
      EXPECT_TRUE(moved) << "the ball stopped following at step " << i;
    } else if (moved) {
      followed_from = i;
    }
  }
  ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
  move_pointer(kPointerAside);
  ASSERT_TRUE(followed_from) << "the ball never followed the pointer";
  EXPECT_LT(*followed_from, kDragSteps / 2);

  // The panel's resize comes after the last move: the window's place is final once it shows.
  click_at(ball_centre(x), "3");
  ASSERT_TRUE(eventually([&] { return ball_sized(x, kPanelWidth, kPanelHeight); }, kStartLimit));
  const RootPoint to = ball_origin(x);
  // About the whole drag: only the steps before the hand-over are missing.
  const RootPoint travel{pointer.x - press.x, pointer.y - press.y};
  const int missed = *followed_from + 1;
  EXPECT_LE(to.x - from.x, travel.x);
  EXPECT_LE(to.y - from.y, travel.y);
  EXPECT_GE(to.x - from.x, travel.x - missed * kDragStep.x);
  EXPECT_GE(to.y - from.y, travel.y - missed * kDragStep.y);
  click_at(ball_centre(x), "3");
  ASSERT_TRUE(eventually([&] { return ball_sized(x, kBallSide, kBallSide); }, kStartLimit));

  // A click without moving brings the main window back in place of the ball, which stays
  // where it was dragged to.
  click_at(ball_centre(x), "1");
  EXPECT_TRUE(
      eventually([&] { return geometry(x, "main").mapped && !ball_shown(x); }, kStartLimit));
  EXPECT_EQ(ball_origin(x), to);
  app.stop();
}

}  // namespace ov::desktop::app_ball_window_test
