// The real program's floating ball, driven with the pointer as a user drives it: "驻球" puts
// the main window away for the ball, a right click opens and closes its panel, pressing and
// moving on the ball drags its window, and a plain click brings the main window back. On a
// screen without compositing the ball stays round: what lies beneath shows around it.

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

/// The screen's background under the ball: a colour none of our pages uses.
constexpr std::uint32_t kBeneath = 0xff00ff;

std::string text(int value) { return std::to_string(value); }

/// A box on the screen.
struct ScreenBox {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

/// The whole screen as one picture, looked at around one window.
struct ScreenShot {
  testing::XPicture screen;
  ScreenBox window;

  /// The screen's pixel at (dx, dy) from the window's top-left corner.
  std::uint32_t at(int dx, int dy) const {
    return screen.pixels[static_cast<std::size_t>(window.y + dy) * screen.width + window.x + dx];
  }

  /// The box of the window's pixels of colour `rgb`, from the window's corner; none without.
  std::optional<ScreenBox> box_of(std::uint32_t rgb) const {
    int x0 = window.w, y0 = window.h, x1 = -1, y1 = -1;
    for (int dy = 0; dy < window.h; ++dy) {
      for (int dx = 0; dx < window.w; ++dx) {
        if (at(dx, dy) != rgb) continue;
        x0 = std::min(x0, dx);
        y0 = std::min(y0, dy);
        x1 = std::max(x1, dx);
        y1 = std::max(y1, dy);
      }
    }
    if (x1 < 0) return std::nullopt;
    return ScreenBox{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }

  /// The window's part of the screen with a margin of `margin` pixels, to keep and look at.
  testing::XPicture around(int margin) const {
    const int x0 = std::max(0, window.x - margin);
    const int y0 = std::max(0, window.y - margin);
    const int x1 = std::min(screen.width, window.x + window.w + margin);
    const int y1 = std::min(screen.height, window.y + window.h + margin);
    testing::XPicture out{x1 - x0, y1 - y0, {}};
    for (int y = y0; y < y1; ++y) {
      const auto row = screen.pixels.begin() + static_cast<std::ptrdiff_t>(y) * screen.width;
      out.pixels.insert(out.pixels.end(), row + x0, row + x1);
    }
    return out;
  }
};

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

  /// The whole screen around the ball window once it is `width` × `height`; none when the
  /// window is not shown so or the server refuses.
  std::optional<ScreenShot> screen_around_ball(XWindows& x, int width, int height) {
    const auto ball = *x.find("ball");
    const auto size = x.geometry(ball);
    const auto origin = x.root_origin(ball);
    if (!size.mapped || size.width != width || size.height != height || !origin) {
      return std::nullopt;
    }
    auto screen = x.picture(x.root());
    if (!screen || origin->x < 0 || origin->y < 0 || origin->x + width > screen->width ||
        origin->y + height > screen->height) {
      return std::nullopt;
    }
    return ScreenShot{std::move(*screen), ScreenBox{origin->x, origin->y, width, height}};
  }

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

TEST_F(AppBallWindowTest, WithoutCompositingTheBallAndItsPanelShowWhatLiesBeneathAroundThem) {
  testsupport::Child app(OV_OVALINK_PATH, {}, env());
  XWindows x(screen_.display());
  x.set_root_background(kBeneath);
  ASSERT_NO_FATAL_FAILURE(start(app, x));
  ASSERT_TRUE(go_to_ball(x)) << app.err();

  // The corners of the ball's square and the margin around the ball show the screen beneath;
  // the ball itself (the circle inside its rim) is painted.
  const std::pair<int, int> beside_the_ball[] = {{1, 1},   {86, 1},  {1, 86},  {86, 86},
                                                 {12, 12}, {75, 12}, {12, 75}, {75, 75},
                                                 {3, 44},  {44, 3},  {84, 44}, {44, 84}};
  std::optional<ScreenShot> shot;
  std::optional<ScreenBox> rim;
  std::string wrong;
  const bool round = eventually(
      [&] {
        shot = screen_around_ball(x, kBallSide, kBallSide);
        rim = shot ? shot->box_of(kBallRim) : std::nullopt;
        if (!rim) {
          const auto ball = geometry(x, "ball");
          const auto origin = ball_origin(x);
          wrong = shot ? "no rim in the ball's square"
                       : "the ball's window is not whole on screen: " + text(ball.width) + "x" +
                             text(ball.height) + (ball.mapped ? " mapped" : " unmapped") + " at " +
                             text(origin.x) + "," + text(origin.y);
          return false;
        }
        for (const auto& [dx, dy] : beside_the_ball) {
          if (shot->at(dx, dy) != kBeneath) {
            wrong = "beside the ball at " + text(dx) + "," + text(dy);
            return false;
          }
        }
        const int cx = rim->x + rim->w / 2;
        const int cy = rim->y + rim->h / 2;
        const int inside = rim->w / 2 - 4;
        for (int dy = -inside; dy <= inside; ++dy) {
          for (int dx = -inside; dx <= inside; ++dx) {
            if (dx * dx + dy * dy > inside * inside) continue;
            if (shot->at(cx + dx, cy + dy) == kBeneath) {
              wrong = "inside the ball at " + text(cx + dx) + "," + text(cy + dy);
              return false;
            }
          }
        }
        return true;
      },
      kStartLimit);
  if (shot) testing::keep_artefact(shot->around(24), "ball_on_screen");
  ASSERT_TRUE(round) << wrong << (app.running() ? "" : "; the program ended:\n" + app.err());
  EXPECT_GE(rim->w, kBallSide / 2);

  // With its panel open the window's corners beside the ball and the panel still show through.
  click_at({shot->window.x + rim->x + rim->w / 2, shot->window.y + rim->y + rim->h / 2}, "3");
  const std::pair<int, int> beside_the_panel[] = {{190, 5}, {190, 150}, {190, 295},
                                                  {2, 150}, {12, 12},   {100, 296}};
  std::optional<ScreenBox> panel;
  const bool open = eventually(
      [&] {
        shot = screen_around_ball(x, kPanelWidth, kPanelHeight);
        panel = shot ? shot->box_of(kPanelBackground) : std::nullopt;
        if (!panel || !shot->box_of(kBallRim)) return false;
        for (const auto& [dx, dy] : beside_the_panel) {
          if (shot->at(dx, dy) != kBeneath) {
            wrong = "beside the panel at " + text(dx) + "," + text(dy);
            return false;
          }
        }
        return true;
      },
      kStartLimit);
  if (shot) testing::keep_artefact(shot->around(24), "ball_panel_on_screen");
  ASSERT_TRUE(open) << (panel ? wrong : "no panel on the screen");
  app.stop();
}

}  // namespace ov::desktop::app_ball_window_test
