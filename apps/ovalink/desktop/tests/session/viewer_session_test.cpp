// A viewer session against a real host on a private screen: the host's picture reaches the
// page's channel as JPEG, the page's input reaches the host's X server, and a quality change
// restarts the host's stream at the chosen level.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <optional>
#include <string>

#include "apps/ovalink/desktop/tests/session/jpeg_check.h"
#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "desktop/app/app_state.h"
#include "desktop/session/connect.h"
#include "desktop/session/input_commands.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/host_under_test.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_input_probe.h"
#include "tests/support/xvfb.h"

namespace ov::desktop {
namespace {

using testing::RecordingAppHandle;
using testing::RecordingFrameChannel;
using testsupport::eventually;
using testsupport::HostUnderTest;
using testsupport::XInputProbe;

constexpr std::uint16_t kScreenW = 1280;
constexpr std::uint16_t kScreenH = 720;
/// The picture of one channel message (u32 LE width, u32 LE height, JPEG).
std::optional<testing::RgbPicture> decode_message(const std::vector<std::uint8_t>& message) {
  if (message.size() < 8) return std::nullopt;
  return testing::decode_jpeg(std::span(message).subspan(8));
}

class ViewerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_.use();
    for (std::uint16_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(ov::testing::fill_root(xvfb_.display(), static_cast<std::int16_t>(i * 320), 0,
                                         320, kScreenH, testing::kBarColours[i]));
    }
    host_.emplace(runtime_);
    host_->config().allow_control->store(true);
    state_.frame_channel = channel_;
    auto info = runtime_.block_on(
        connect_session(&app_, &state_,
                        {.path = "direct",
                         .addr = fmt::format("127.0.0.1:{}", host_->listen_port()),
                         .device = host_->device_id(),
                         .password = host_->access_code()}));
    ASSERT_TRUE(info.has_value()) << info.error();
  }
  void TearDown() override {
    // The session ends before the host: the host then sees StreamStop.
    if (state_.session) state_.session->recv_task.abort();
    state_.session.reset();
  }
  CommandResult command(asio::awaitable<CommandResult> (*body)(CommandContext, Json), Json args) {
    return runtime_.block_on(body(CommandContext{&app_, &state_, "viewer"}, std::move(args)));
  }

  ov::testing::Xvfb xvfb_{kScreenW, kScreenH};
  testsupport::TempDir appdata_;
  testsupport::ScopedEnv appdata_env_{"APPDATA", appdata_.path().c_str()};
  log::testing::Capture host_log_{"ov_host"};
  // The runtime goes first: its tasks use the handle and the state until they are destroyed.
  RecordingAppHandle app_;
  AppState state_;
  std::shared_ptr<RecordingFrameChannel> channel_ = std::make_shared<RecordingFrameChannel>();
  rt::Runtime runtime_{{.worker_threads = 4}};
  std::optional<HostUnderTest> host_;
};

TEST_F(ViewerSessionTest, TheHostsPictureReachesTheChannelAsJpeg) {
  ASSERT_TRUE(eventually([&] { return !channel_->messages().empty(); }, std::chrono::seconds(20)));
  // A picture after the first few shows the whole screen (the first may predate the bars).
  std::optional<testing::RgbPicture> picture;
  ASSERT_TRUE(eventually(
      [&] {
        const auto messages = channel_->messages();
        picture = decode_message(messages.back());
        if (!picture || picture->width != kScreenW || picture->height != kScreenH) return false;
        return testing::shows_bars(*picture, 12);
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(app_.payloads("gui://frame").empty());
}

TEST_F(ViewerSessionTest, InputFromThePageReachesTheHostsXServer) {
  XInputProbe probe(xvfb_.display());
  ASSERT_TRUE(command(send_input, {{"kind", "move"}, {"x", 32768}, {"y", 32768}}));
  EXPECT_TRUE(eventually([&] { return probe.pointer() == std::make_pair(639, 359); }))
      << probe.pointer().first << "," << probe.pointer().second;
  ASSERT_TRUE(
      command(send_input, {{"kind", "button"}, {"x", 0}, {"y", 0}, {"button", 1}, {"down", true}}));
  auto press = probe.next();
  ASSERT_TRUE(press.has_value());
  EXPECT_EQ(press->response, XCB_BUTTON_PRESS);
  EXPECT_EQ(press->detail, 1);
  EXPECT_EQ(std::make_pair(int{press->x}, int{press->y}), std::make_pair(0, 0));
  ASSERT_TRUE(command(send_input, {{"kind", "button"}, {"button", 1}, {"down", false}}));
  auto release = probe.next();
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->response, XCB_BUTTON_RELEASE);
}

TEST_F(ViewerSessionTest, QualityChangeRestartsTheHostsStreamAtTheLevel) {
  ASSERT_TRUE(host_log_.wait_for("开流：档=均衡", std::chrono::seconds(20)));
  auto answer = command(set_stream_quality, {{"quality", 2}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (Json{{"quality", 2}, {"quality_label", "高清"}}));
  EXPECT_TRUE(host_log_.wait_for("开流：档=高清 30fps", std::chrono::seconds(20)));
  EXPECT_EQ(state_.session->quality, 2);
  EXPECT_EQ(app_.payloads("gui://status").back()["quality"], 2);
}

}  // namespace
}  // namespace ov::desktop
