// The application under the real shell, with the real command table: a page's calls reach the
// commands through the bridge (the close behaviour among them), the ball takes its panel
// sizes, and closing the main window with the behaviour the page set ("quit") ends the event
// loop with code 0 through the window handlers and the quit task.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/ovalink/desktop/tests/support/x_windows.h"
#include "desktop/app/app_commands.h"
#include "desktop/app/app_state.h"
#include "desktop/app/dispatcher.h"
#include "desktop/run/app_windows.h"
#include "desktop/run/handlers.h"
#include "desktop/run/run.h"
#include "desktop/run/window_commands.h"
#include "desktop/shell/shell.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace ov::desktop {

std::span<const WebAsset> run_test_pages();

namespace {

using namespace std::chrono_literals;

TEST(AppWindows, PageCommandsBallSizesAndTheQuitBehaviour) {
  ov::testing::Xvfb screen(1600, 1000);
  screen.use();
  ov::desktop::testing::stay_off_session_buses();
  testsupport::TempDir data;
  // The identity and session commands the page calls keep their files here.
  testsupport::ScopedEnv program_data("ProgramData", (data.path() / "pd").c_str());
  testsupport::ScopedEnv app_data("APPDATA", (data.path() / "ad").c_str());
  AppState state;
  auto runtime =
      std::make_unique<rt::Runtime>(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  HandlerContext handlers;
  std::unique_ptr<CommandTable> commands;
  std::mutex report_lock;
  std::optional<Json> report;
  auto shell = Shell::create(ShellConfig{
      .title = "Vantorra",
      .windows = kAppWindows,
      .assets = run_test_pages(),
      .data_dir = data.path(),
      .icon_png = {},
      .page_extension_dir = {},
      .on_invoke =
          [&](CommandCall& call) {
            if (call.name == "test_report") {
              std::lock_guard guard(report_lock);
              report = call.args;
              call.answer(nullptr);
              return true;
            }
            return commands->invoke_dispatch(call);
          },
      .on_close_request = [&](std::string_view label) { on_window_close(handlers, label); },
      .on_ready = {},
  });
  ASSERT_TRUE(shell) << shell.error().chain(": ");
  handlers = HandlerContext{shell->get(), &state, runtime->executor()};
  commands = std::make_unique<CommandTable>(**shell, state, *runtime);
  register_all_commands(*commands);
  // Every command of the pages has its module behind it.
  EXPECT_TRUE(commands->unregistered().empty());

  std::atomic<bool> ended{false};
  std::vector<testing::XGeometry> ball_sizes;
  std::thread user([&] {
    testing::XWindows x(screen.display());
    const bool reported = testsupport::eventually(
        [&] {
          std::lock_guard guard(report_lock);
          return ended.load() || report.has_value();
        },
        60s);
    auto ball = [&](int width, int height) {
      testing::XGeometry seen;
      testsupport::eventually([&] {
        seen = x.geometry(*x.find("ball"));
        return seen.mapped && seen.width == width && seen.height == height;
      });
      return seen;
    };
    if (reported && !ended) {
      (*shell)->show_window(kBallWindow);
      ball_sizes.push_back(ball(88, 88));
      (void)(*shell)->resize_window(kBallWindow, 196, 300);
      ball_sizes.push_back(ball(196, 300));
      (void)(*shell)->resize_window(kBallWindow, 88, 88);
      ball_sizes.push_back(ball(88, 88));
      x.request_close(*x.find("main"));
    }
    // Not ended in time: stop the loop with a code the test rejects.
    if (!testsupport::eventually([&] { return ended.load(); }, 60s)) (*shell)->exit(99);
  });
  const int code = (*shell)->run();
  ended = true;
  user.join();
  runtime.reset();  // its tasks hold the shell and the table

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(report);
  const Json& r = *report;
  EXPECT_EQ(r["before"], (Json{{"ok", "tray"}}));
  EXPECT_EQ(r["set"], (Json{{"ok", "quit"}}));
  EXPECT_EQ(r["after"], (Json{{"ok", "quit"}}));
  EXPECT_EQ(r["parsed"], (Json{{"ok", 42}}));
  EXPECT_EQ(r["unknown"], (Json{{"error", "未知命令：Status"}}));
  EXPECT_EQ(r["missing"], (Json{{"error", "命令 set_ball_panel 的参数 open 缺失"}}));
  EXPECT_EQ(r["noSession"], (Json{{"error", "未连接"}}));
  EXPECT_EQ(r["status"]["ok"]["connected"], false);
  // 34 names through the bridge (the other four are checked registered above).
  ASSERT_EQ(r["every"].size(), kCommandNames.size() - 4);
  for (const auto& [name, outcome] : r["every"].items()) {
    if (outcome.contains("ok")) {
      EXPECT_FALSE(outcome.contains("mistyped")) << name << " ran with a mistyped argument";
      continue;
    }
    const std::string error =
        outcome["error"].is_string() ? outcome["error"].get<std::string>() : "";
    EXPECT_FALSE(error.empty()) << name;
    EXPECT_EQ(error.find("尚未接入"), std::string::npos) << name << ": " << error;
    EXPECT_FALSE(error.starts_with("未知命令")) << name << ": " << error;
    // An argument error names the command: the call reached the right module.
    if (outcome.contains("mistyped")) {
      EXPECT_NE(error.find(name), std::string::npos) << name << ": " << error;
    }
  }

  const int expected[3][2] = {{88, 88}, {196, 300}, {88, 88}};
  ASSERT_EQ(ball_sizes.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(ball_sizes[i].mapped) << "step " << i;
    EXPECT_EQ(ball_sizes[i].width, expected[i][0]) << "step " << i;
    EXPECT_EQ(ball_sizes[i].height, expected[i][1]) << "step " << i;
  }
}

}  // namespace
}  // namespace ov::desktop
