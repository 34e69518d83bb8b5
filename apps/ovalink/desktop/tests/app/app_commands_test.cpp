/*
 * Tests the close-behaviour and target-id commands by calling each command function directly with
 * a context over a recording app handle and the fixture's AppState, then once more through a
 * CommandTable to check that register_app_commands wires them by name. Most cases are table rows
 * giving the input, the stored flag before the call, the expected answer or exact error text, and
 * the flag after it. A rejected input must leave the stored flag as it was.
 */
#include "desktop/app/app_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "apps/ovalink/desktop/tests/support/call_command.h"
#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "desktop/app/app_state.h"
#include "desktop/app/dispatcher.h"
#include "runtime/runtime.h"

namespace ov::desktop {
namespace {

class AppCommandsTest : public ::testing::Test {
 protected:
  // Every call runs as the "main" window against the fixture's own app and state, so each
  // command's effect on state_ can be read back afterwards.
  CommandContext context() { return {&app_, &state_, "main"}; }

  testing::RecordingAppHandle app_;
  AppState state_;
};

// A fresh AppState has close_to_tray set, so the getter answers "tray" before anything is stored.
TEST_F(AppCommandsTest, CloseBehaviorStartsAsTray) {
  EXPECT_EQ(get_close_behavior_command(context(), Json::object()).value(), "tray");
}

TEST_F(AppCommandsTest, SetCloseBehaviorTrimsAndAcceptsThreeWords) {
  struct Row {
    Json behavior;
    bool flag_before;
    std::expected<std::string, std::string> answer;
    bool flag_after;
  };
  // Surrounding whitespace, including the ideographic space U+3000, is trimmed but case is kept.
  // "ball" is accepted yet stored and answered as "tray". Whitespace-only input is reported with
  // an empty name in the error. Rejected rows keep both true and false prior flags.
  const Row rows[] = {
      {"  quit  ", true, "quit", false},
      {"\tquit\n", true, "quit", false},
      {"\u3000quit\u3000", true, "quit", false},
      {"quit", false, "quit", false},
      {"tray", false, "tray", true},
      {"ball", false, "tray", true},
      {" ball ", false, "tray", true},
      {"Quit", true, std::unexpected("未知关闭行为：Quit（tray|quit）"), true},
      {"Quit", false, std::unexpected("未知关闭行为：Quit（tray|quit）"), false},
      {"", true, std::unexpected("未知关闭行为：（tray|quit）"), true},
      {"   ", false, std::unexpected("未知关闭行为：（tray|quit）"), false},
      {" tray quit ", true, std::unexpected("未知关闭行为：tray quit（tray|quit）"), true},
  };
  for (const auto& row : rows) {
    // The flag is forced before each row so that a rejected row proves nothing changed and an
    // accepted row proves the write happened whatever the prior value.
    state_.close_to_tray = row.flag_before;
    auto result = set_close_behavior_command(context(), Json{{"behavior", row.behavior}});
    if (row.answer) {
      ASSERT_TRUE(result.has_value()) << row.behavior;
      EXPECT_EQ(*result, *row.answer) << row.behavior;
    } else {
      ASSERT_FALSE(result.has_value()) << row.behavior;
      EXPECT_EQ(result.error(), row.answer.error());
    }
    EXPECT_EQ(state_.close_to_tray.load(), row.flag_after) << row.behavior;
    // The getter is read after every row, so its answer must always agree with the stored flag.
    EXPECT_EQ(get_close_behavior_command(context(), {}).value(), row.flag_after ? "tray" : "quit");
  }
}

TEST_F(AppCommandsTest, BadArgumentsNameKeyAndCommandAndChangeNothing) {
  // A missing key, null, a number, a boolean, a wrong-cased key and a non-object are all rejected.
  // The error must name both the command and the argument key.
  const Json rows[] = {Json::object(),           Json{{"behavior", nullptr}}, Json{{"behavior", 1}},
                       Json{{"behavior", true}}, Json{{"Behavior", "quit"}},  Json::array()};
  for (const auto& args : rows) {
    auto result = set_close_behavior_command(context(), args);
    ASSERT_FALSE(result.has_value()) << args.dump();
    EXPECT_NE(result.error().find("set_close_behavior"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("behavior"), std::string::npos) << result.error();
    // Every row here is rejected, so the flag stays at its initial true throughout the loop.
    EXPECT_TRUE(state_.close_to_tray.load());
  }
  // parse_target_id applies the same rule to its "raw" key, including a number given where text is
  // expected.
  for (const auto& args : {Json::object(), Json{{"raw", 42}}}) {
    auto result = parse_target_id_command(context(), args);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("parse_target_id"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("raw"), std::string::npos) << result.error();
  }
}

TEST_F(AppCommandsTest, ParseTargetId) {
  const std::string invalid_tail = "（应为数字或 数字-指纹，如 42-1A2B3C）";
  struct Row {
    std::string raw;
    std::expected<std::uint32_t, std::string> answer;
  };
  // Digits with an optional leading plus and surrounding spaces are accepted, optionally followed
  // by a dash and a fingerprint that is dropped; spaces around the dash are allowed. The full
  // range 0…4294967295 parses, while 4294967296 is rejected with the trimmed text quoted. A
  // leading minus is not taken as the separator.
  const Row rows[] = {
      {"42-1A2B3C", 42u},
      {"  42  ", 42u},
      {"+7", 7u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {" 42 - 1A2B3C ", 42u},
      {"", std::unexpected("设备 ID 不能为空")},
      {"   ", std::unexpected("设备 ID 不能为空")},
      {"abc", std::unexpected("设备 ID 非法：abc" + invalid_tail)},
      {"-5", std::unexpected("设备 ID 非法：-5" + invalid_tail)},
      {" 4294967296 ", std::unexpected("设备 ID 非法：4294967296" + invalid_tail)},
      {"+", std::unexpected("设备 ID 非法：+" + invalid_tail)},
  };
  for (const auto& row : rows) {
    auto result = parse_target_id_command(context(), Json{{"raw", row.raw}});
    if (row.answer) {
      ASSERT_TRUE(result.has_value()) << row.raw << ": " << result.error();
      // The answer must be an unsigned JSON number, so the largest value round-trips without
      // turning signed.
      EXPECT_TRUE(result->is_number_unsigned()) << row.raw;
      EXPECT_EQ(*result, *row.answer) << row.raw;
    } else {
      ASSERT_FALSE(result.has_value()) << row.raw;
      EXPECT_EQ(result.error(), row.answer.error());
    }
  }
}

TEST_F(AppCommandsTest, RegisteredCommandsAnswerThroughTheDispatcher) {
  // A single worker and a single blocking thread are enough here; the test only needs the table to
  // run its commands.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  CommandTable table(app_, state_, runtime);
  register_app_commands(table);
  auto call = [&](std::string name, Json args) {
    return testing::call_command(table, std::move(name), std::move(args), "main");
  };
  // Setting and then getting through the table shows that the registered commands share the
  // table's AppState.
  EXPECT_EQ(call("set_close_behavior", {{"behavior", "quit"}}).value(), "quit");
  EXPECT_EQ(call("get_close_behavior", Json::object()).value(), "quit");
  EXPECT_EQ(call("parse_target_id", {{"raw", "42-1A2B3C"}}).value(), 42);
  // With no session every field is null, in this key order, and the quality fields are included.
  EXPECT_EQ(call("status", Json::object()).value().dump(),
            R"({"connected":false,"device":null,"name":null,"path":null,"session_id":null,)"
            R"("quality":null,"quality_label":null})");
  EXPECT_TRUE(call("disconnect", Json::object()).value().is_null());
}

}  // namespace
}  // namespace ov::desktop
