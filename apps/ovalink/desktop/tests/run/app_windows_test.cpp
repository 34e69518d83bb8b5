// The application's windows under the real shell: the ball's panel sizes, and closing the
// main window with the close behaviour "quit", which ends the event loop with code 0 through
// the window handlers and the quit task.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "apps/ovalink/desktop/tests/support/x_windows.h"
#include "desktop/app/app_state.h"
#include "desktop/run/app_windows.h"
#include "desktop/run/handlers.h"
#include "desktop/shell/shell.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace ov::desktop {
namespace {

using namespace std::chrono_literals;

TEST(AppWindows, TheBallResizesAndClosingTheMainWindowQuitsWhenTheBehaviourSaysSo) {
  ov::testing::Xvfb screen(1600, 1000);
  screen.use();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  testsupport::TempDir data;
  AppState state;
  state.close_to_tray = false;
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  HandlerContext handlers;
  auto shell = Shell::create(ShellConfig{
      .title = "Vantorra",
      .windows = kAppWindows,
      .assets = app_web_assets(),
      .data_dir = data.path(),
      .icon_png = {},
      .on_invoke = {},
      .on_close_request = [&](std::string_view label) { on_window_close(handlers, label); },
      .on_ready = {},
  });
  ASSERT_TRUE(shell) << shell.error().chain(": ");
  handlers = HandlerContext{shell->get(), &state, runtime.executor()};

  std::atomic<bool> ended{false};
  std::vector<testing::XGeometry> ball_sizes;
  std::thread user([&] {
    testing::XWindows x(screen.display());
    const bool shown = testsupport::eventually(
        [&] {
          auto main = x.find("main");
          return ended.load() || (main && x.geometry(*main).mapped);
        },
        60s);
    auto ball_is = [&](int width, int height) {
      return testsupport::eventually([&] {
        const auto geometry = x.geometry(*x.find("ball"));
        return geometry.mapped && geometry.width == width && geometry.height == height;
      });
    };
    if (shown && !ended) {
      (*shell)->show_window(kBallWindow);
      ball_sizes.push_back(ball_is(88, 88) ? testing::XGeometry{88, 88, true}
                                           : testing::XGeometry{});
      (void)(*shell)->resize_window(kBallWindow, 196, 300);
      ball_sizes.push_back(ball_is(196, 300) ? testing::XGeometry{196, 300, true}
                                             : testing::XGeometry{});
      (void)(*shell)->resize_window(kBallWindow, 88, 88);
      ball_sizes.push_back(ball_is(88, 88) ? testing::XGeometry{88, 88, true}
                                           : testing::XGeometry{});
      x.request_close(*x.find("main"));
    }
    // Not ended in time: stop the loop with a code the test rejects.
    if (!testsupport::eventually([&] { return ended.load(); }, 60s)) (*shell)->exit(99);
  });
  const int code = (*shell)->run();
  ended = true;
  user.join();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(ball_sizes.size(), 3U);
  const int expected[3][2] = {{88, 88}, {196, 300}, {88, 88}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(ball_sizes[i].mapped) << "step " << i;
    EXPECT_EQ(ball_sizes[i].width, expected[i][0]) << "step " << i;
    EXPECT_EQ(ball_sizes[i].height, expected[i][1]) << "step " << i;
  }
}

}  // namespace
}  // namespace ov::desktop
