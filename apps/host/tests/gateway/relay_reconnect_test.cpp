/*
 * Checks how RelayReconnect picks the wait before the next gateway attempt and what it logs each
 * time a link ends. A refused connection waits the short reconnect time for the first two refusals
 * and the longer refused time after that. Only the first refusal of a series is logged at info,
 * and the later ones at debug. Any other error logs a warning, waits the short time and starts a
 * new series.
 */
#include "host/gateway/relay_reconnect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/testing.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;

// One expected outcome of after_link_end: whether the link ended in a refusal, the wait returned,
// and the level and text of the single log record.
struct Step {
  bool refused;
  std::chrono::milliseconds wait;
  spdlog::level::level_enum level;
  std::string text;
};

// With reconnect=3s and reconnect_refused=15s, refusals 1 and 2 wait 3s and refusals 3 and 4 wait
// 15s. A read failure resets the count, so the next refusal is again logged at info and waits 3s.
TEST(RelayReconnectTest, RefusalsWaitShortThenLongAndReportOncePerSeries) {
  log::testing::Capture log("ov_host");
  HostTiming timing;
  timing.reconnect = 3s;
  timing.reconnect_refused = 15s;
  const SocketAddress gateway = SocketAddress::v4(10, 0, 0, 7, 42117);
  const std::string info =
      "中继网关 10.0.0.7:42117 未启动（连接被拒绝）。本机直连监听仍可用，网关起来后会自动注册";
  const std::string debug = "中继网关 10.0.0.7:42117 仍不可达，稍后重试";
  const std::string lost = "被控端与网关断开（读帧失败: IO 错误: early eof），3 秒后重连";
  const std::vector<Step> steps = {
      {true, 3s, spdlog::level::info, info},    {true, 3s, spdlog::level::debug, debug},
      {true, 15s, spdlog::level::debug, debug}, {true, 15s, spdlog::level::debug, debug},
      {false, 3s, spdlog::level::warn, lost},  // a lost link starts a new series
      {true, 3s, spdlog::level::info, info},    {true, 3s, spdlog::level::debug, debug},
      {true, 15s, spdlog::level::debug, debug},
  };
  RelayReconnect reconnect;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Clearing before each call lets the one-record assertion tie exactly one log line to each
    // step.
    log.clear();
    // Only the error text tells the two cases apart here, and "Connection refused" is the text
    // that counts as a refusal.
    const Error error(step.refused ? "Connection refused" : "读帧失败: IO 错误: early eof");
    const auto wait = reconnect.after_link_end(error, gateway, timing);
    EXPECT_EQ(wait, step.wait) << "step " << i;
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << "step " << i;
    EXPECT_EQ(records[0].level, step.level) << "step " << i;
    EXPECT_EQ(records[0].text, step.text) << "step " << i;
  }
}

// Only the outer context text of a chained error appears in the warning, not the inner "early
// eof". A non-refusal leaves the refusal counter at zero, and the default HostTiming gives the
// 3-second wait named in the text.
TEST(RelayReconnectTest, OtherErrorsShowOnlyTheirOutermostText) {
  log::testing::Capture log("ov_host");
  RelayReconnect reconnect;
  const Error chained = Error("early eof").context("读帧失败: IO 错误: early eof");
  reconnect.after_link_end(chained, SocketAddress::v4(127, 0, 0, 1, 1), HostTiming{});
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "被控端与网关断开（读帧失败: IO 错误: early eof），3 秒后重连"});
  EXPECT_EQ(reconnect.refusals_in_a_row(), 0u);
}

}  // namespace
}  // namespace ov::host
