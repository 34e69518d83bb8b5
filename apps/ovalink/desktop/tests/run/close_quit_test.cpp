// Closing the main window with the close behaviour "quit" ends the application's event loop
// with code 0, through the real shell, its window handlers and the quit task.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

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

TEST(CloseQuit, ClosingTheMainWindowQuitsWhenTheBehaviourSaysSo) {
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
  std::thread user([&] {
    testing::XWindows x(screen.display());
    const bool shown = testsupport::eventually(
        [&] {
          auto main = x.find("main");
          return ended.load() || (main && x.geometry(*main).mapped);
        },
        60s);
    if (shown && !ended) x.request_close(*x.find("main"));
    // Not ended in time: stop the loop with a code the test rejects.
    if (!testsupport::eventually([&] { return ended.load(); }, 60s)) (*shell)->exit(99);
  });
  const int code = (*shell)->run();
  ended = true;
  user.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace ov::desktop
