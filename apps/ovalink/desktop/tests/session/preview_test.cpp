#include "desktop/session/preview.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/ovalink/desktop/tests/session/jpeg_check.h"
#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "desktop/app/app_state.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_dir.h"

namespace ov::desktop {
namespace {

using testing::RecordingAppHandle;
using testing::RecordingFrameChannel;
using testsupport::eventually;

// Source sides and the sides preview_size is expected to return for them.
struct SizeCase {
  std::uint32_t width, height, want_width, want_height;
};

// Worked case: 2560x1440 scales by 1920/2560 = 0.75 to 1920x1080. Pictures whose longest side is
// already 1920 or less (1920x1200, 640x480) stay as they are. The expected shorter sides here are
// even: 3440x1440 expects 802 although the exact ratio gives about 803.7, and 4000x3 still keeps a
// height of 2.
TEST(PreviewTest, LargePicturesScaleToTheLongestSideOf1920) {
  const SizeCase cases[] = {
      {2560, 1440, 1920, 1080}, {3840, 1600, 1920, 800},  {1921, 1081, 1920, 1080},
      {3440, 1440, 1920, 802},  {1920, 1200, 1920, 1200}, {4000, 3, 1920, 2},
      {1080, 2400, 864, 1920},  {640, 480, 640, 480},
  };
  for (const auto& c : cases) {
    // The streamed size names the failing case, because every case runs in one test.
    EXPECT_EQ(preview_size(c.width, c.height), std::make_pair(c.want_width, c.want_height))
        << c.width << "x" << c.height;
  }
}

// The output pixel x reads source column floor(x * 4 / 2), so output pixels 0 and 1 read columns 0
// and 2. The output is 2x1 pixels, which is 8 bytes.
TEST(PreviewTest, NearestNeighbourTakesTheSourcePixelAtTheFloorOfTheScaledPosition) {
  // 4×2 source, each pixel numbered; scaled to 2×1 the pixels (0,0) and (2,0) remain.
  std::vector<std::uint8_t> rgba(4 * 2 * 4);
  // Only the red byte carries the pixel's index: row 0 holds 0..3 and row 1 holds 4..7.
  for (std::size_t i = 0; i < 8; ++i) rgba[i * 4] = static_cast<std::uint8_t>(i);
  const auto out = scale_nearest(rgba, 4, 2, 2, 1);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], 0);
  // Byte 4 is the red byte of the second output pixel.
  EXPECT_EQ(out[4], 2);
}

/// A picture of the four colour bars.
std::vector<std::uint8_t> bars(std::uint32_t width, std::uint32_t height) {
  // Widening to size_t before multiplying keeps the byte count from being computed in 32 bits.
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // x * 4 / width gives the quarter of the row that x lies in; for width 64, x = 16 gives bar
      // 1. The min caps the index at 3.
      const std::uint32_t c = testing::kBarColours[std::min(x * 4 / width, 3u)];
      std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
      // The colour is read as 0xRRGGBB. Any bits above bit 23 are dropped by the casts, and alpha
      // is always opaque.
      p[0] = static_cast<std::uint8_t>(c >> 16);
      p[1] = static_cast<std::uint8_t>(c >> 8);
      p[2] = static_cast<std::uint8_t>(c);
      p[3] = 255;
    }
  }
  return rgba;
}

std::uint32_t le32(const std::vector<std::uint8_t>& m, std::size_t at) {
  // The last byte is cast first because a uint8_t promotes to int, and shifting it by 24 could
  // reach the sign bit.
  return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | static_cast<std::uint32_t>(m[at + 3]) << 24;
}

class PreviewPumpTest : public ::testing::Test {
 protected:
  RecordingAppHandle app_;
  // Shared, because the preview state and AppState keep their own references to the channel.
  std::shared_ptr<RecordingFrameChannel> channel_ = std::make_shared<RecordingFrameChannel>();
  // Last, so its pump jobs end before the handle and the channel go.
  rt::Runtime runtime_{{.worker_threads = 2}};
};

// A channel message is an 8-byte header, holding width and then height as little-endian 32-bit
// values, followed by the JPEG. When a channel is present, no frame event is emitted.
TEST_F(PreviewPumpTest, ChannelMessageIsSizeThenJpegOfTheScaledPicture) {
  auto state = make_preview_state(&app_, channel_, runtime_.executor());
  const auto picture = bars(2560, 1440);
  submit_preview_frame(state, picture, 2560, 1440);
  // The test also waits for busy to clear, so the job has finished before the message is inspected
  // and before the fixture tears down.
  ASSERT_TRUE(eventually([&] { return channel_->messages().size() == 1 && !state->busy; }));
  const auto message = channel_->messages()[0];
  EXPECT_EQ(le32(message, 0), 1920u);
  EXPECT_EQ(le32(message, 4), 1080u);
  auto decoded = testing::decode_jpeg(std::span(message).subspan(8));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 1920);
  EXPECT_EQ(decoded->height, 1080);
  EXPECT_TRUE(testing::shows_bars(*decoded, 12));
  EXPECT_TRUE(app_.payloads("gui://frame").empty());
}

// With no channel, the payload carries w, h and the JPEG in standard (non-URL) base64.
TEST_F(PreviewPumpTest, WithoutChannelTheFrameEventCarriesTheSameJpegInBase64) {
  auto state = make_preview_state(&app_, nullptr, runtime_.executor());
  const auto picture = bars(64, 48);
  submit_preview_frame(state, picture, 64, 48);
  ASSERT_TRUE(app_.wait_for_event("gui://frame"));
  const auto frame = app_.payloads("gui://frame")[0];
  EXPECT_EQ(frame["w"], 64);
  EXPECT_EQ(frame["h"], 48);
  const auto text = frame["jpeg"].get<std::string>();
  // The decoded bytes are always fewer than the base64 text, so text.size() is enough room; length
  // gives the real size.
  std::vector<std::uint8_t> jpeg(text.size());
  std::size_t length = 0;
  // sodium_base642bin returns 0 on success.
  ASSERT_EQ(sodium_base642bin(jpeg.data(), jpeg.size(), text.data(), text.size(), nullptr, &length,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  jpeg.resize(length);
  auto decoded = testing::decode_jpeg(jpeg);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(testing::shows_bars(*decoded, 12));
}

// The state is given the AppState, so it can look up a channel registered after it was made. Only
// the first picture should go out as an event.
TEST_F(PreviewPumpTest, ASessionWithoutChannelTakesTheOneThePageRegistersLater) {
  AppState app_state;
  auto state = make_preview_state(&app_, nullptr, runtime_.executor(), &app_state);
  const auto picture = bars(32, 32);
  submit_preview_frame(state, picture, 32, 32);
  ASSERT_TRUE(app_.wait_for_event("gui://frame"));
  ASSERT_TRUE(eventually([&] { return !state->busy; }));
  {
    // The same lock that the delivery side is expected to take while reading frame_channel.
    std::lock_guard lock(app_state.frame_channel_lock);
    app_state.frame_channel = channel_;
  }
  ASSERT_TRUE(eventually([&] {
    // The test resubmits on each poll, because a single submission can land while a job is still
    // busy or within the interval.
    submit_preview_frame(state, picture, 32, 32);
    return channel_->messages().size() == 1;
  }));
  ASSERT_TRUE(eventually([&] { return !state->busy; }));  // no job left to use app_state
  // Exactly one event: once the channel was found, nothing more went by event.
  EXPECT_EQ(app_.payloads("gui://frame").size(), 1u);
}

// last_emission is set to now by hand, so the next picture surely falls inside kPreviewInterval.
TEST_F(PreviewPumpTest, APictureWithinTheIntervalWaitsForItsSlotAndGoesOut) {
  auto state = make_preview_state(&app_, channel_, runtime_.executor());
  submit_preview_frame(state, bars(32, 32), 32, 32);
  ASSERT_TRUE(eventually([&] { return channel_->messages().size() == 1 && !state->busy; }));
  // The next picture comes right after an emission: it is kept, not dropped, and leaves one
  // interval after that emission. A still screen then shows it rather than the one before.
  const auto emitted = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(state->last_emission_lock);
    state->last_emission = emitted;
  }
  submit_preview_frame(state, bars(24, 16), 24, 16);
  ASSERT_TRUE(eventually([&] { return channel_->messages().size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - emitted, kPreviewInterval);
  // A width of 24 shows that the second message is the newer picture, not a resend of the first.
  EXPECT_EQ(le32(channel_->messages()[1], 0), 24u);
  ASSERT_TRUE(eventually([&] { return !state->busy; }));
}

// With busy set by hand, no submission starts a job; each one only replaces the pending picture.
TEST_F(PreviewPumpTest, WhileAJobIsBusyOnlyTheNewestPictureWaitsAndGoesOutNext) {
  auto state = make_preview_state(&app_, channel_, runtime_.executor());
  // A job owns the delivery: pictures meanwhile replace each other in the pending slot.
  state->busy.store(true);
  for (const std::uint32_t width : {16u, 24u, 32u}) {
    submit_preview_frame(state, bars(width, 8), width, 8);
  }
  EXPECT_TRUE(channel_->messages().empty());
  // That job's next pass delivers the newest one, and only it.
  preview_pump(state);
  ASSERT_EQ(channel_->messages().size(), 1u);
  EXPECT_EQ(le32(channel_->messages()[0], 0), 32u);
  EXPECT_FALSE(state->busy.load());
  EXPECT_FALSE(state->pending.has_value());
}

/// The lines of the timing hook's file, each as its key=value fields.
std::vector<std::map<std::string, long long>> timing_lines(const std::filesystem::path& path) {
  std::vector<std::map<std::string, long long>> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word != "frame") continue;
    auto& fields = lines.emplace_back();
    while (words >> word) {
      const auto equals = word.find('=');
      if (equals != std::string::npos)
        fields[word.substr(0, equals)] = std::stoll(word.substr(equals + 1));
    }
  }
  return lines;
}

TEST_F(PreviewPumpTest, TheTimingHookWritesEachAnsweredPictureWithItsStagesInOrder) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "frame-times";
  // Sets the variable only for this test's scope, so the hook writes to a temporary file.
  testsupport::ScopedEnv hook("OVALINK_FRAME_TIMES", path.c_str());
  const double page_now =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The channel's reply gives the page's instants in milliseconds of the system clock since the
  // epoch.
  channel_->answer_with(Json{
      {"drawn", true}, {"got", page_now}, {"decoded", page_now + 1}, {"painted", page_now + 2}});
  auto state = make_preview_state(&app_, channel_, runtime_.executor());
  // The arrival time is passed 5 ms in the past; the hook must record it as given, in steady-clock
  // nanoseconds.
  const auto arrived = std::chrono::steady_clock::now() - std::chrono::milliseconds(5);
  submit_preview_frame(state, bars(32, 32), 32, 32, arrived);
  ASSERT_TRUE(eventually([&] { return timing_lines(path).size() == 1; }));
  auto line = timing_lines(path)[0];
  EXPECT_EQ(line["seq"], 1);
  EXPECT_EQ(line["drawn"], 1);
  // bytes counts the JPEG alone, without the 8-byte header.
  EXPECT_EQ(static_cast<std::size_t>(line["bytes"]), channel_->messages()[0].size() - 8);
  EXPECT_EQ(
      line["arrived"],
      std::chrono::duration_cast<std::chrono::nanoseconds>(arrived.time_since_epoch()).count());
  // Each stage must not come before the one listed ahead of it.
  const char* stages[] = {"arrived", "decoded", "taken", "encoded", "sent", "answered"};
  for (std::size_t i = 1; i < std::size(stages); ++i) {
    EXPECT_LE(line[stages[i - 1]], line[stages[i]]) << stages[i];
  }
  // The page's instants, moved to the steady clock, keep their order and lie before the
  // answer.
  EXPECT_LT(line["got"], line["decoded_page"]);
  EXPECT_LT(line["decoded_page"], line["painted"]);
  // Slack of 5,000,000 ns (5 ms) and 10,000,000,000 ns (10 s) allows for converting the page's
  // clock to the steady clock.
  EXPECT_LE(line["painted"], line["answered"] + 5'000'000);
  EXPECT_GT(line["got"], line["answered"] - 10'000'000'000);

  // Without an answer saying it was drawn, the line has no page instants.
  channel_->answer_with(Json{{"drawn", false}});
  ASSERT_TRUE(eventually([&] {
    // The test resubmits until a second line appears, since one submission may be held back by the
    // interval.
    submit_preview_frame(state, bars(32, 32), 32, 32);
    return timing_lines(path).size() >= 2;
  }));
  line = timing_lines(path)[1];
  EXPECT_EQ(line["seq"], 2);
  EXPECT_EQ(line["drawn"], 0);
  EXPECT_FALSE(line.contains("got"));
}

// Zero sides, and a 10-byte buffer against the 8 * 8 * 4 = 256 bytes needed, are turned away at
// once. That is why the checks need no waiting.
TEST_F(PreviewPumpTest, ZeroSidesAndShortBuffersAreDroppedWithoutHoldingBusy) {
  auto state = make_preview_state(&app_, channel_, runtime_.executor());
  const auto picture = bars(8, 8);
  submit_preview_frame(state, picture, 0, 8);
  submit_preview_frame(state, picture, 8, 0);
  submit_preview_frame(state, std::span(picture).first(10), 8, 8);
  EXPECT_FALSE(state->busy.load());
  EXPECT_FALSE(state->pending.has_value());
  EXPECT_TRUE(channel_->messages().empty());
}

TEST_F(PreviewPumpTest, AClosedChannelLosesThePictureAndTheNextStillUsesIt) {
  log::testing::Capture log("ovalink_gui::commands");
  auto state = make_preview_state(&app_, channel_, runtime_.executor());
  // After close the channel still records each message, but send reports failure.
  channel_->close();
  const auto picture = bars(16, 16);
  submit_preview_frame(state, picture, 16, 16);
  // The delivery failure is seen through this log target.
  ASSERT_TRUE(log.wait_for("Channel 推画面失败：", std::chrono::seconds(5)));
  // The next picture goes to the same channel again, not to the event.
  ASSERT_TRUE(eventually([&] {
    // The test resubmits until a second log text appears, which shows that the same closed channel
    // was tried again.
    submit_preview_frame(state, picture, 16, 16);
    return log.texts().size() >= 2;
  }));
  EXPECT_TRUE(app_.payloads("gui://frame").empty());
}

}  // namespace
}  // namespace ov::desktop
