/*
 * Checks that register_session_commands makes each session command reachable by name through the
 * CommandTable. Each call is dispatched as the "viewer" window, and the test blocks until the
 * command's callback answers. With no session, the input and quality commands answer with errors.
 * register_frame_channel resolves a channel reference into AppState.
 */
#include "desktop/session/session_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "desktop/app/app_state.h"
#include "desktop/app/dispatcher.h"
#include "runtime/runtime.h"

namespace ov::desktop {
namespace {

/// Dispatches one call and waits for its answer.
CommandResult dispatch(CommandTable& table, std::string name, Json args) {
  // The callback may run on a runtime thread, so the answer travels through a promise and get()
  // blocks until it is set.
  std::promise<CommandResult> answered;
  auto answer = answered.get_future();
  CommandCall call{std::move(name), std::move(args), "viewer",
                   [&answered](CommandResult result) { answered.set_value(std::move(result)); }};
  // invoke_dispatch reports whether the call was accepted for dispatch.
  EXPECT_TRUE(table.invoke_dispatch(call));
  return answer.get();
}

TEST(SessionCommandsTest, TheDispatcherReachesEachCommand) {
  testing::RecordingAppHandle app;
  AppState state;
  rt::Runtime runtime({.worker_threads = 2});
  CommandTable table(app, state, runtime);
  register_session_commands(table);
  EXPECT_TRUE(dispatch(table, "launch_flags", Json::object()).has_value());
  EXPECT_EQ(dispatch(table, "send_input", {{"kind", "sas"}}).error(), "未连接");
  EXPECT_EQ(dispatch(table, "set_stream_quality", {{"quality", 1}}).error(), "未连接");
  EXPECT_EQ(dispatch(table, "connect", {{"path", "Direct"}, {"device", 1}}).error(),
            "未知路径：Direct");
  auto channel = app.add_channel(7);
  const auto registered =
      dispatch(table, "register_frame_channel", {{"channel", {{"__ovChannel", 7u}}}});
  ASSERT_TRUE(registered.has_value()) << registered.error();
  EXPECT_EQ(*registered, Json(nullptr));
  EXPECT_EQ(state.frame_channel, channel);
}

}  // namespace
}  // namespace ov::desktop
