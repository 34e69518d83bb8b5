#include "desktop/app/gui_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "desktop/app/quality_label.h"
#include "log/testing.h"

namespace ov::desktop {
namespace {

TEST(GuiLog, LevelsMapExactlyAndThePayloadKeepsTheGivenText) {
  struct Row {
    std::string_view level;
    spdlog::level::level_enum logged;
  };
  // Level words match exactly and with case: only the four known words map, and anything else,
  // including "Error", "warning" and an empty word, logs at info, while the event payload keeps
  // the level text as it was given.
  const Row rows[] = {
      {"error", spdlog::level::err},   {"warn", spdlog::level::warn},
      {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"Error", spdlog::level::info},  {"warning", spdlog::level::info},
      {"", spdlog::level::info},
  };
  for (const auto& row : rows) {
    log::testing::Capture capture{std::string(kGuiLogTarget)};
    testing::RecordingAppHandle app;
    const auto before = std::chrono::system_clock::now();
    emit_gui_log(app, row.level, "断开连接");
    const auto after = std::chrono::system_clock::now();

    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << row.level;
    EXPECT_EQ(records[0].level, row.logged) << row.level;
    EXPECT_EQ(records[0].text, "断开连接");

    auto payloads = app.payloads("gui://log");
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["level"], row.level);
    EXPECT_EQ(payloads[0]["msg"], "断开连接");
    ASSERT_TRUE(payloads[0]["ts"].is_string());
    // ts is a string of whole Unix seconds, and it must fall between clock readings taken before
    // and after the call.
    const auto ts = std::stoll(payloads[0]["ts"].get<std::string>());
    using std::chrono::seconds;
    EXPECT_GE(ts, std::chrono::duration_cast<seconds>(before.time_since_epoch()).count());
    EXPECT_LE(ts, std::chrono::duration_cast<seconds>(after.time_since_epoch()).count());
  }
}

TEST(GuiLog, BracesInTheMessageAreNotFormatted) {
  testing::RecordingAppHandle app;
  // The message is passed as data rather than as a format string, so its braces arrive unchanged.
  emit_gui_log(app, "info", "{} {0} {:x}");
  EXPECT_EQ(app.payloads("gui://log").at(0)["msg"], "{} {0} {:x}");
}

TEST(QualityLabel, EveryLevel) {
  // Levels 0 to 3 each have their own label; any other value, such as 4 or 255, gets the same
  // label as level 1.
  const std::pair<int, std::string_view> rows[] = {{0, "流畅"}, {1, "均衡"}, {2, "高清"},
                                                   {3, "原画"}, {4, "均衡"}, {255, "均衡"}};
  for (auto [level, label] : rows) {
    EXPECT_EQ(quality_label(static_cast<std::uint8_t>(level)), label) << level;
  }
}

}  // namespace
}  // namespace ov::desktop
