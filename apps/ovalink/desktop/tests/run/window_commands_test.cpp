/*
 * Drives the window commands and the close and tray handlers against a `RecordingAppHandle`, which
 * records window requests, emitted events and the exit code. The fixture builds both a
 * `CommandContext` (caller "main") and a `HandlerContext` over the same handle and `AppState`.
 * Tests can then change state between calls and see how it steers later calls. Awaitable commands
 * are run to completion on the fixture's runtime. The handlers' event and exit work can finish
 * later, so those tests wait for it. `kShowMain` and `kToBall` are the request orders shared by
 * the command tests and the handler tests.
 */
#include "desktop/run/window_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "desktop/app/app_state.h"
#include "desktop/run/handlers.h"
#include "runtime/runtime.h"
#include "tests/support/scoped_state.h"

namespace ov::desktop {
namespace {

using testing::RecordingAppHandle;
using testing::WindowRequest;

class WindowCommandsTest : public ::testing::Test {
 protected:
  CommandContext context() { return CommandContext{&app_, &state_, "main"}; }
  HandlerContext handlers() { return HandlerContext{&app_, &state_, runtime_.executor()}; }

  // `block_on` holds the test thread until the command finishes, so every request it made is
  // recorded before the checks.
  CommandResult run(asio::awaitable<CommandResult> command) {
    return runtime_.block_on(std::move(command));
  }

  RecordingAppHandle app_;
  AppState state_;
  // Declared last, the runtime is destroyed before `app_` and `state_`, which the handler contexts
  // pass to its executor.
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

// Bringing main forward also hides the ball.
const std::vector<WindowRequest> kShowMain = {
    {"show", "main", ""}, {"focus", "main", ""}, {"hide", "ball", ""}};
// The ball is set to its closed 88x88 size before it is shown, the same size `set_ball_panel`
// closed uses.
const std::vector<WindowRequest> kToBall = {
    {"hide", "main", ""}, {"resize", "ball", "88x88"}, {"show", "ball", ""}, {"focus", "ball", ""}};

TEST_F(WindowCommandsTest, MainAndBallMovesInOrder) {
  struct Row {
    const char* what;
    std::function<CommandResult()> call;
    std::vector<WindowRequest> requests;
  };
  // `hide_viewer` returns its result directly rather than as an awaitable, so it is not wrapped in
  // `run`.
  const Row rows[] = {
      {"show_main", [&] { return run(show_main(context(), Json::object())); }, kShowMain},
      {"minimize_to_ball", [&] { return run(minimize_to_ball(context(), Json::object())); },
       kToBall},
      {"set_ball_panel open",
       [&] {
         return run(set_ball_panel(context(), Json{{"open", true}}));
       },
       {{"resize", "ball", "196x300"}}},
      {"set_ball_panel closed",
       [&] {
         return run(set_ball_panel(context(), Json{{"open", false}}));
       },
       {{"resize", "ball", "88x88"}}},
      {"hide_viewer",
       [&] { return hide_viewer(context(), Json::object()); },
       {{"fullscreen", "viewer", "false"}, {"hide", "viewer", ""}}},
  };
  for (const auto& row : rows) {
    // Clearing first makes each comparison cover only that row's call.
    app_.clear();
    auto answer = row.call();
    ASSERT_TRUE(answer) << row.what << ": " << answer.error();
    EXPECT_TRUE(answer->is_null()) << row.what;
    EXPECT_EQ(app_.window_requests(), row.requests) << row.what;
  }
  // hide_viewer tells the pages first.
  EXPECT_EQ(app_.payloads("gui://viewer-hidden"), std::vector<Json>{Json::object()});
}

TEST_F(WindowCommandsTest, BallPanelNeedsABooleanAndReportsAFailedResize) {
  // A missing key, the integer 1 and the string "true" are all refused, so there is no coercion to
  // boolean. The message names both the argument and the command.
  for (const Json& args : {Json::object(), Json{{"open", 1}}, Json{{"open", "true"}}}) {
    auto answer = run(set_ball_panel(context(), args));
    ASSERT_FALSE(answer) << args.dump();
    EXPECT_NE(answer.error().find("open"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("set_ball_panel"), std::string::npos) << answer.error();
  }
  EXPECT_TRUE(app_.window_requests().empty());
  // With resizes made to fail, the command returns the handle's message unchanged as its own
  // error.
  app_.set_resize_error("没有窗口：ball");
  auto failed = run(set_ball_panel(context(), Json{{"open", true}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "没有窗口：ball");
}

TEST_F(WindowCommandsTest, ShowViewerNeedsASessionAndRaisesTheViewer) {
  // Without a session the command fails before touching any window.
  auto without = run(show_viewer(context(), Json::object()));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "未连接");
  EXPECT_TRUE(app_.window_requests().empty());

  state_.session.emplace();
  // The padded name is trimmed before it becomes the viewer title.
  state_.session->name = "  远端机器 ";
  auto hidden = run(show_viewer(context(), Json::object()));
  ASSERT_TRUE(hidden);
  // For a hidden viewer the title is set and the show/focus pair is requested twice.
  EXPECT_EQ(app_.window_requests(), (std::vector<WindowRequest>{{"title", "viewer", "远端机器"},
                                                                {"show", "viewer", ""},
                                                                {"focus", "viewer", ""},
                                                                {"show", "viewer", ""},
                                                                {"focus", "viewer", ""}}));
  // Visible already (perhaps behind other windows): raised once; a blank name keeps the title.
  app_.clear();
  // Marked visible, the viewer gets a single show/focus pair, and the all-space name sends no
  // title request.
  app_.set_visible("viewer", true);
  state_.session->name = "   ";
  ASSERT_TRUE(run(show_viewer(context(), Json::object())));
  EXPECT_EQ(app_.window_requests(),
            (std::vector<WindowRequest>{{"show", "viewer", ""}, {"focus", "viewer", ""}}));
}

TEST_F(WindowCommandsTest, QuitAppEndsWithCodeZero) {
  auto answer = run(quit_app(context(), Json::object()));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(WindowCommandsTest, ClosingWindowsFollowsTheCloseBehaviour) {
  // Unsetting the three portal variables keeps `portal_mode` off, so closing main follows
  // `close_to_tray` alone.
  testsupport::ScopedEnv viewer_only("OVALINK_VIEWER_ONLY", nullptr);
  testsupport::ScopedEnv auto_connect("OVALINK_AUTO_CONNECT", nullptr);
  testsupport::ScopedEnv smoke("OVALINK_GUI_SMOKE", nullptr);

  // With the default state, closing main moves to the ball and does not exit.
  on_window_close(handlers(), "main");
  EXPECT_EQ(app_.window_requests(), kToBall);
  EXPECT_FALSE(app_.exit_code());

  app_.clear();
  on_window_close(handlers(), "ball");
  EXPECT_EQ(app_.window_requests(), kShowMain);

  app_.clear();
  on_window_close(handlers(), "viewer");
  EXPECT_EQ(app_.window_requests(), (std::vector<WindowRequest>{{"fullscreen", "viewer", "false"},
                                                                {"hide", "viewer", ""}}));
  // The status event is sent asynchronously, so the test waits for it rather than reading at once.
  ASSERT_TRUE(app_.wait_for_event("gui://status"));
  EXPECT_EQ(app_.payloads("gui://viewer-hidden").size(), 1U);
  EXPECT_FALSE(app_.exit_code());

  app_.clear();
  // With tray closing off, closing main requests no window change and exits with 0 once the quit
  // work runs.
  state_.close_to_tray = false;
  on_window_close(handlers(), "main");
  EXPECT_TRUE(app_.window_requests().empty());
  EXPECT_TRUE(app_.wait_for_exit());
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(WindowCommandsTest, ClosingTheViewerOfAViewerOnlyLaunchQuits) {
  // In a viewer-only launch, closing the viewer quits outright instead of hiding it.
  testsupport::ScopedEnv viewer_only("OVALINK_VIEWER_ONLY", "yes");
  on_window_close(handlers(), "viewer");
  EXPECT_TRUE(app_.wait_for_exit());
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_TRUE(app_.window_requests().empty());
}

TEST_F(WindowCommandsTest, TrayItems) {
  on_tray_item(handlers(), "show");
  EXPECT_EQ(app_.window_requests(), kShowMain);

  app_.clear();
  // Tray ids match exactly: "Show" and an unknown id do nothing.
  on_tray_item(handlers(), "Show");
  on_tray_item(handlers(), "main-tray");
  EXPECT_TRUE(app_.window_requests().empty());

  // Without a session the pages still learn that nothing is connected.
  on_tray_item(handlers(), "disconnect");
  // Disconnect without a session still emits a status with every field null and a "bye" closed
  // event; it does not exit.
  ASSERT_TRUE(app_.wait_for_event("gui://closed"));
  EXPECT_EQ(app_.payloads("gui://status"), (std::vector<Json>{Json{{"connected", false},
                                                                   {"device", nullptr},
                                                                   {"name", nullptr},
                                                                   {"path", nullptr},
                                                                   {"session_id", nullptr}}}));
  EXPECT_EQ(app_.payloads("gui://closed"),
            (std::vector<Json>{Json{{"kind", "bye"}, {"reason", "用户从托盘断开"}}}));
  EXPECT_FALSE(app_.exit_code());

  // Quit exits with 0 after the handler's async work completes.
  on_tray_item(handlers(), "quit");
  EXPECT_TRUE(app_.wait_for_exit());
  EXPECT_EQ(app_.exit_code(), 0);
}

}  // namespace
}  // namespace ov::desktop
