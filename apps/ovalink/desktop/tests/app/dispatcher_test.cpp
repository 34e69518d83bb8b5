/*
 * Tests CommandTable, which binds a fixed list of command names to inline (sync) or task (async)
 * handlers. invoke_dispatch returns false for any name outside the list and leaves the call
 * untouched; otherwise it returns true, and the answer always comes back through the call's
 * callback. That holds for unwired names, returned errors and thrown exceptions alike. make_call
 * turns that callback into a future so each test can wait on or poll the answer.
 */
#include "desktop/app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "desktop/app/app_state.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace ov::desktop {
namespace {

using namespace std::chrono_literals;

/// A call whose answer lands in a future.
struct PendingCall {
  CommandCall call;
  std::future<CommandResult> answer;
};

// Every call defaults to empty object arguments and the "main" window; the answer callback is
// filled in only after the future has been taken from the promise.
PendingCall make_call(std::string name, Json args = Json::object(), std::string window = "main") {
  // The promise is held by a shared_ptr captured in the callback, so the answer can still be
  // delivered after the PendingCall itself is destroyed.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  PendingCall out{{std::move(name), std::move(args), std::move(window), nullptr},
                  promise->get_future()};
  out.call.answer = [promise](CommandResult result) { promise->set_value(std::move(result)); };
  return out;
}

// The future must be ready within five seconds; only then is get called to read the result.
CommandResult wait_answer(PendingCall& pending) {
  EXPECT_EQ(pending.answer.wait_for(5s), std::future_status::ready);
  return pending.answer.get();
}

class DispatcherTest : public ::testing::Test {
 protected:
  testing::RecordingAppHandle app_;
  AppState state_;
  // Two worker threads run the async handlers while the test thread waits on futures.
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  CommandTable table_{app_, state_, runtime_};
};

TEST_F(DispatcherTest, NamesOutsideTheTableAreNotHandled) {
  // Matching is exact: case, surrounding spaces, prefixes, extensions and the British spelling all
  // miss.
  for (const char* name : {"Status", "status ", " status", "STATUS", "statu", "statuss", "", "quit",
                           "get_close_behaviour"}) {
    auto pending = make_call(name);
    EXPECT_FALSE(table_.invoke_dispatch(pending.call)) << '"' << name << '"';
    // The call is released untouched: the shell rejects it with its own text.
    EXPECT_TRUE(static_cast<bool>(pending.call.answer)) << name;
  }
  // The name is seven bytes with a trailing NUL, so a match must compare the full length rather
  // than a C string.
  auto with_nul = make_call(std::string("status\0", 7));
  EXPECT_FALSE(table_.invoke_dispatch(with_nul.call));
}

// command_index gives a name's position in kCommandNames ("status" first, "distribution_info"
// last) and no value for a miss.
TEST_F(DispatcherTest, TheTableHoldsThirtyEightDistinctNames) {
  std::set<std::string_view> names;
  for (const auto& entry : kCommandNames) names.insert(entry.name);
  EXPECT_EQ(names.size(), 38u);
  EXPECT_EQ(command_index("status"), 0u);
  EXPECT_EQ(command_index("distribution_info"), 37u);
  EXPECT_FALSE(command_index("Status"));
}

// Each listed name answers even with no handler added, with an error naming the command, so no
// call is left unanswered.
TEST_F(DispatcherTest, EveryKnownNameAnswersEvenBeforeItsModuleIsWired) {
  for (const auto& entry : kCommandNames) {
    auto pending = make_call(std::string(entry.name));
    ASSERT_TRUE(table_.invoke_dispatch(pending.call)) << entry.name;
    auto result = wait_answer(pending);
    ASSERT_FALSE(result.has_value()) << entry.name;
    EXPECT_EQ(result.error(), "命令 " + std::string(entry.name) + " 尚未接入");
  }
}

TEST_F(DispatcherTest, SyncCommandsRunInlineWithTheCallersWindow) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  // The handler sees the table's app and state together with the caller's window name.
  table_.add_sync("get_close_behavior", [&](const CommandContext& ctx, const Json& args) {
    ran_on = std::this_thread::get_id();
    EXPECT_EQ(ctx.app, &app_);
    EXPECT_EQ(ctx.state, &state_);
    return CommandResult(Json{{"window", ctx.window}, {"args", args}});
  });
  auto pending = make_call("get_close_behavior", Json{{"x", 1}}, "viewer");
  ASSERT_TRUE(table_.invoke_dispatch(pending.call));
  // Answered before invoke_dispatch returned, on this thread.
  ASSERT_EQ(pending.answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(pending.answer.get().value(), (Json{{"window", "viewer"}, {"args", {{"x", 1}}}}));
}

TEST_F(DispatcherTest, AsyncCommandsRunAsTasksThatOwnTheCall) {
  // The async body blocks on this oneshot until the test sends on it, which lets the test observe
  // that the call is still pending.
  auto [release_tx, release_rx] = rt::oneshot<void>();
  // The receiver is held by a shared_ptr so the handler lambda can capture it by copy.
  auto release = std::make_shared<rt::OneShotReceiver<void>>(std::move(release_rx));
  table_.add_async("status",
                   [release](CommandContext ctx, Json args) -> asio::awaitable<CommandResult> {
                     (void)co_await release->recv();
                     co_return Json{{"window", ctx.window}, {"n", args.at("n")}};
                   });
  std::optional<PendingCall> pending = make_call("status", Json{{"n", 7}}, "ball");
  ASSERT_TRUE(table_.invoke_dispatch(pending->call));
  // invoke_dispatch returned before the body finished.
  EXPECT_EQ(pending->answer.wait_for(0s), std::future_status::timeout);
  auto answer = std::move(pending->answer);
  // The answer must still arrive after this, so the task has to own the callback and the arguments
  // it uses.
  pending.reset();  // the caller's call object is gone; the task kept what it needs
  (void)release_tx.send();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get().value(), (Json{{"window", "ball"}, {"n", 7}}));
}

// Error text from both kinds of handler reaches the caller word for word.
TEST_F(DispatcherTest, ErrorsReachTheCallerUnchanged) {
  table_.add_sync("parse_target_id", [](const CommandContext&, const Json&) {
    return CommandResult(std::unexpected("设备 ID 不能为空"));
  });
  table_.add_async("disconnect", [](CommandContext, Json) -> asio::awaitable<CommandResult> {
    co_return std::unexpected("失败：原因");
  });
  auto sync = make_call("parse_target_id");
  ASSERT_TRUE(table_.invoke_dispatch(sync.call));
  EXPECT_EQ(wait_answer(sync).error(), "设备 ID 不能为空");
  auto async = make_call("disconnect");
  ASSERT_TRUE(table_.invoke_dispatch(async.call));
  EXPECT_EQ(wait_answer(async).error(), "失败：原因");
}

TEST_F(DispatcherTest, ACommandThatThrowsStillAnswers) {
  // A thrown exception becomes "命令 <name> 异常终止：" followed by what(); for the async case only that
  // prefix is checked, because the rest comes from the nlohmann exception message.
  table_.add_sync("launch_flags", [](const CommandContext&, const Json&) -> CommandResult {
    throw std::runtime_error("boom");
  });
  table_.add_async("connect", [](CommandContext, Json args) -> asio::awaitable<CommandResult> {
    co_return Json(args.at("missing"));  // nlohmann throws out_of_range
  });
  auto sync = make_call("launch_flags");
  ASSERT_TRUE(table_.invoke_dispatch(sync.call));
  EXPECT_EQ(wait_answer(sync).error(), "命令 launch_flags 异常终止：boom");
  auto async = make_call("connect");
  ASSERT_TRUE(table_.invoke_dispatch(async.call));
  auto result = wait_answer(async);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("命令 connect 异常终止：")) << result.error();
}

// Each name has a fixed kind, so registration throws logic_error for an unlisted name, the wrong
// kind, or a second handler for the same name.
TEST_F(DispatcherTest, RegistrationMistakesAreBugs) {
  auto sync = [](const CommandContext&, const Json&) { return CommandResult(Json()); };
  auto async = [](CommandContext, Json) -> asio::awaitable<CommandResult> { co_return Json(); };
  EXPECT_THROW(table_.add_sync("no_such_command", sync), std::logic_error);
  EXPECT_THROW(table_.add_sync("status", sync), std::logic_error);         // runs as a task
  EXPECT_THROW(table_.add_async("hide_viewer", async), std::logic_error);  // runs inline
  table_.add_sync("hide_viewer", sync);
  EXPECT_THROW(table_.add_sync("hide_viewer", sync), std::logic_error);
}

TEST_F(DispatcherTest, TheHandlerDispatchesThroughTheTable) {
  table_.add_sync("get_close_behavior",
                  [](const CommandContext&, const Json&) { return CommandResult(Json("tray")); });
  // The returned callable gives the same true or false as invoke_dispatch and answers through the
  // same table.
  auto handler = table_.handler();
  auto known = make_call("get_close_behavior");
  EXPECT_TRUE(handler(known.call));
  EXPECT_EQ(wait_answer(known).value(), "tray");
  auto unknown = make_call("get_close_behaviour");
  EXPECT_FALSE(handler(unknown.call));
}

}  // namespace
}  // namespace ov::desktop
