#include "host/stream/encoder_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "codec/h264_decoder.h"
#include "host/tests/stream_test_support.h"
#include "host/tests/test_support.h"
#include "log/testing.h"
#include "runtime/channel.h"
#include "runtime/unbounded_channel.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;
using session::SessionMessage;
using testing::desktop_picture;
using testing::EncoderScript;
using testing::eventually;

constexpr std::uint32_t kEncoderId = 0x80000001;
const std::string kEncoderIdText = "2147483649";

/// One encoder thread fed by the test: the test is the capture thread (subscriber channel)
/// and the link's writer (outbound channel and mailbox).
struct EncoderRig {
  log::testing::Capture log{"ov_host"};
  session::SessionKey key{crypto::Secret32(Bytes32{9, 8, 7}), kEncoderId};
  rt::Channel<SharedCaptureFrame> frames = rt::channel<SharedCaptureFrame>(kCaptureChannelCapacity);
  rt::UnboundedChannel<protocol::Frame> link = rt::unbounded_channel<protocol::Frame>();
  link::VideoMailbox mailbox;
  StopFlag stop = make_stop_flag();
  std::shared_ptr<EncoderScript> script = std::make_shared<EncoderScript>();
  std::atomic<bool> ended{false};
  std::thread thread;

  /// Starts the thread; `real` uses the H.264 encoder instead of the scripted one.
  void start(std::uint8_t fps, std::optional<std::uint32_t> max_edge = std::nullopt,
             bool real = false) {
    EncoderThreadParams params;
    params.frames = std::move(frames.receiver);
    params.outbound = link.sender;
    params.mailbox = mailbox;
    params.stop = stop;
    params.session_id = kEncoderId;
    params.key = key;
    params.kbps = 2000;
    params.max_edge = max_edge;
    params.fps = fps;
    if (!real) params.make_encoder = testing::scripted_factory(script);
    thread = std::thread([this, p = std::move(params)]() mutable {
      encoder_thread(std::move(p));
      ended = true;
    });
  }
  ~EncoderRig() {
    stop->store(true);
    frames.sender = {};
    if (thread.joinable()) thread.join();
  }
  void feed(SharedCaptureFrame frame) {
    ASSERT_TRUE(frames.sender.blocking_send(std::move(frame)));
  }
  bool ends_within(std::chrono::milliseconds limit) {
    return eventually([&] { return ended.load(); }, limit);
  }
  std::optional<SessionMessage> next(std::chrono::milliseconds limit = 1s) {
    return testing::next_message(link.receiver, key, limit);
  }
  std::optional<SessionMessage::Video> video() { return testing::take_video(mailbox, key); }
  /// Waits for a Video in the mailbox and takes it.
  std::optional<SessionMessage::Video> await_video(std::chrono::milliseconds limit = 5s) {
    if (!eventually([&] { return link::mailbox_has_frame(mailbox); }, limit)) return std::nullopt;
    return video();
  }
};

TEST(EncoderThreadTest, FirstVideoIsAKeyFrameAtTheScaledSize) {
  const testing::ScopedEnv system_encoder("OV_ENCODER", nullptr);
  EncoderRig rig;
  rig.start(30, 320, /*real=*/true);
  rig.feed(desktop_picture(640, 400, 1));
  auto video = rig.await_video();
  ASSERT_TRUE(video.has_value());
  EXPECT_TRUE(video->keyframe);
  EXPECT_EQ(video->timestamp, 1u);
  auto decoder = codec::H264Decoder::create();
  ASSERT_TRUE(decoder);
  auto pictures = decoder->decode(video->data);
  ASSERT_TRUE(pictures) << pictures.error().display();
  ASSERT_EQ(pictures->size(), 1u);
  EXPECT_EQ((*pictures)[0].width, 320u);
  EXPECT_EQ((*pictures)[0].height, 200u);
  // The system encoder keeps its label; the line also names what really runs.
  EXPECT_TRUE(rig.log.contains("会话 " + kEncoderIdText +
                               " 编码器：mf 编码320x200（捕获 640x400） (mf = x264)"));
}

TEST(EncoderThreadTest, AnOddUnscaledPictureIsCroppedNotSheared) {
  // Vertical stripes 16 px wide; a picture read with the even width as row length would
  // shift each row by one pixel and turn them diagonal.
  const std::uint32_t w = 129, h = 65;
  Bytes pixels(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t v = (x / 16) % 2 ? 230 : 20;
      std::uint8_t* p = pixels.data() + (std::size_t{y} * w + x) * 4;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  SharedCaptureFrame frame{capture::share_pixels(std::move(pixels)), 0, 1, w, h, true};
  EncoderRig rig;
  rig.start(30, std::nullopt, /*real=*/true);
  rig.feed(frame);
  auto video = rig.await_video();
  ASSERT_TRUE(video.has_value());
  auto decoder = codec::H264Decoder::create();
  ASSERT_TRUE(decoder);
  auto pictures = decoder->decode(video->data);
  ASSERT_TRUE(pictures && pictures->size() == 1u);
  const auto& picture = (*pictures)[0];
  ASSERT_EQ(picture.width, 128u);
  ASSERT_EQ(picture.height, 64u);
  for (std::uint32_t y : {2u, 16u, 48u}) {
    for (std::uint32_t x = 8; x < 128; x += 16) {
      const int want = (x / 16) % 2 ? 230 : 20;
      EXPECT_NEAR(picture.rgba[(std::size_t{y} * picture.width + x) * 4], want, 30)
          << x << "," << y;
    }
  }
}

/// Feeds pictures about every 2 ms for `span` while draining the mailbox like a fast writer.
void feed_and_drain(EncoderRig& rig, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  for (std::uint64_t n = 1; std::chrono::steady_clock::now() < end; ++n) {
    (void)rig.frames.sender.try_send(desktop_picture(32, 32, n));
    (void)link::take_mailbox_frame(rig.mailbox);
    std::this_thread::sleep_for(2ms);
  }
}

TEST(EncoderThreadTest, TheRateIsClampedToOneToSixty) {
  {
    // 100 fps asks too much: 16 ms apart at most 60 per second.
    EncoderRig rig;
    rig.start(100);
    feed_and_drain(rig, 600ms);
    const auto encodes = rig.script->encodes();
    // A loaded machine may deliver far fewer; never more than the 16 ms spacing allows.
    EXPECT_GE(encodes, 1u);
    EXPECT_LE(encodes, 600u / 16u + 2u);
  }
  {
    // 0 counts as 1: one picture per second.
    EncoderRig rig;
    rig.start(0);
    feed_and_drain(rig, 1300ms);
    const auto encodes = rig.script->encodes();
    EXPECT_GE(encodes, 1u);
    EXPECT_LE(encodes, 2u);
  }
}

TEST(EncoderThreadTest, AnIdleStreamSendsZeroStatsEveryTwoSeconds) {
  EncoderRig rig;
  const auto started = std::chrono::steady_clock::now();
  rig.start(30);
  for (int round = 1; round <= 2; ++round) {
    auto stats = rig.next(3s);
    const auto at = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(stats.has_value()) << round;
    EXPECT_EQ(*stats, SessionMessage(SessionMessage::Stats{})) << round;
    EXPECT_GE(at, round * 2s - 50ms) << round;
    EXPECT_LE(at, round * 2s + 1s) << round;  // slack for a loaded machine
  }
  EXPECT_FALSE(rig.video().has_value());
}

TEST(EncoderThreadTest, AScreenChangingSlowerThanTheWaitReportsWhatItEncoded) {
  // One picture every 300 ms: each wait for a record times out in between, yet the report
  // tells about three pictures a second, not zeros.
  EncoderRig rig;
  rig.start(30, std::nullopt, /*real=*/true);
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  std::optional<SessionMessage> stats;
  for (std::uint64_t n = 1; std::chrono::steady_clock::now() < end && !stats; ++n) {
    rig.feed(desktop_picture(32, 32, n));
    (void)rig.video();  // a writer that keeps up
    stats = rig.next(300ms);
  }
  ASSERT_TRUE(stats.has_value());
  const auto* report = std::get_if<SessionMessage::Stats>(&stats->value);
  ASSERT_NE(report, nullptr);
  // About 33 on a calm machine; a loaded one feeds fewer pictures, never more.
  EXPECT_GT(report->fps_x10, 0) << "the pictures between the timed-out waits were not counted";
  EXPECT_LE(report->fps_x10, 40);
  EXPECT_GT(report->kbps, 0u);
}

TEST(EncoderThreadTest, AWriterThatNeverDrainsHoldsOneVideoAndCountsSkips) {
  EncoderRig rig;
  rig.start(10);  // 100 ms apart
  const auto end = std::chrono::steady_clock::now() + 2300ms;
  for (std::uint64_t n = 1; std::chrono::steady_clock::now() < end; ++n) {
    (void)rig.frames.sender.try_send(desktop_picture(32, 32, n));
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_EQ(rig.script->encodes(), 1u);
  EXPECT_FALSE(rig.next(0ms).has_value()) << "no Stats while skipping";
  auto first = rig.video();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->keyframe);
  EXPECT_FALSE(rig.video().has_value()) << "exactly one Video waited";

  // The writer took it: the held newest picture goes out and the report tells the skips.
  ASSERT_TRUE(rig.log.wait_for("背压跳过编码", 2s));
  auto stats = rig.next(1s);
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(std::holds_alternative<SessionMessage::Stats>(stats->value));
  const auto texts = rig.log.texts();
  const std::string prefix = "会话 " + kEncoderIdText + " 出站覆盖丢帧 0、背压跳过编码 ";
  for (const auto& text : texts) {
    if (text.starts_with(prefix)) {
      const int skips = std::stoi(text.substr(prefix.size()));
      // One per due picture: about one per 100 ms over 2.3 s.
      EXPECT_GE(skips, 17) << text;
      EXPECT_LE(skips, 23) << text;
      EXPECT_TRUE(text.ends_with("（写端背压，已保最新）")) << text;
    }
  }
  EXPECT_EQ(rig.script->encodes(), 2u);
}

TEST(EncoderThreadTest, AWriterStalledForSecondsReleasesTheEncoderUntilItDrains) {
  EncoderRig rig;
  rig.start(30);
  rig.feed(desktop_picture(32, 32, 1));
  ASSERT_TRUE(eventually([&] { return link::mailbox_has_frame(rig.mailbox); }));
  // The peer reads nothing while the screen keeps changing.
  const std::string released =
      "会话 " + kEncoderIdText + " 画面 5 秒未被取走（对端未读取），释放编码器，待对端读取后重建";
  std::uint64_t n = 1;
  std::uint64_t newest = 1;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!rig.log.contains(released) && std::chrono::steady_clock::now() < give_up) {
    if (rig.frames.sender.try_send(desktop_picture(32, 32, ++n))) newest = n;
    std::this_thread::sleep_for(30ms);  // a screen's pace
  }
  ASSERT_TRUE(rig.log.contains(released));
  EXPECT_EQ(rig.script->encodes(), 1u);
  {
    std::lock_guard lock(rig.script->m);
    EXPECT_EQ(rig.script->created.size(), 1u);
  }
  EXPECT_EQ(rig.log.texts().size(), 2u) << "one line for the encoder, one for its release";

  // The writer takes the frame: the newest picture is encoded by a new encoder, as a key
  // frame, and the stream goes on.
  ASSERT_TRUE(rig.video().has_value());
  auto resumed = rig.await_video(2s);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(resumed->keyframe);
  EXPECT_EQ(resumed->timestamp, newest);
  {
    std::lock_guard lock(rig.script->m);
    EXPECT_EQ(rig.script->created.size(), 2u);
  }
  EXPECT_TRUE(rig.log.contains("会话 " + kEncoderIdText +
                               " 编码尺寸 → 32x32（捕获 32x32），编码器已重建（scripted）"));
}

TEST(EncoderThreadTest, ADroppedNewestPictureIsEncodedOnceItMayBe) {
  {
    // Too early: held until the due time, then encoded without any newer picture.
    EncoderRig rig;
    rig.start(5);  // 200 ms apart
    rig.feed(desktop_picture(32, 32, 1));
    ASSERT_TRUE(rig.await_video().has_value());
    rig.feed(desktop_picture(32, 32, 2));
    rig.feed(desktop_picture(32, 32, 3));
    auto late = rig.await_video(1s);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->timestamp, 3u);
    std::this_thread::sleep_for(300ms);  // a still screen: nothing more may come
    EXPECT_FALSE(rig.video().has_value());
    EXPECT_EQ(rig.script->encoded_stamps(), (std::vector<std::uint64_t>{1, 3}));
  }
  {
    // Writer busy: held until the mailbox is drained, counted as one skip.
    EncoderRig rig;
    rig.start(60);
    rig.feed(desktop_picture(32, 32, 1));
    ASSERT_TRUE(eventually([&] { return link::mailbox_has_frame(rig.mailbox); }));
    std::this_thread::sleep_for(40ms);  // past the due time
    rig.feed(desktop_picture(32, 32, 2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.script->encodes(), 1u);
    ASSERT_EQ(rig.video()->timestamp, 1u);
    auto held = rig.await_video(1s);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->timestamp, 2u);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(rig.video().has_value());
    EXPECT_EQ(rig.script->encodes(), 2u);
  }
}

TEST(EncoderThreadTest, KeyFramesAfterAnEmptyEncodeAndAfterALoss) {
  {
    // No unit out: the next encode asks for a key frame again.
    EncoderRig rig;
    rig.script->empty_results = 1;
    rig.start(60);
    rig.feed(desktop_picture(32, 32, 1));
    ASSERT_TRUE(eventually([&] { return rig.script->encodes() == 1; }));
    // Early or not, the newest picture is encoded once it is due.
    rig.feed(desktop_picture(32, 32, 2));
    auto video = rig.await_video();
    ASSERT_TRUE(video.has_value());
    EXPECT_TRUE(video->keyframe);
    std::lock_guard lock(rig.script->m);
    EXPECT_EQ(rig.script->key_requests, 2);
  }
  {
    // Two units for one picture: the second replaces the unsent first (a loss). The next
    // picture waits for the 300 ms key-frame limit and is then encoded as a key frame.
    EncoderRig rig;
    rig.script->units_per_encode = 2;
    rig.start(60);
    rig.feed(desktop_picture(32, 32, 1));
    ASSERT_TRUE(eventually([&] { return rig.script->encodes() == 1; }));
    // Nothing is taken before both units are in: the thread takes its next picture only
    // after it put the second, so a third picture fed behind a full channel (capacity 2)
    // returns only then.
    for (int i = 0; i < 3; ++i) rig.feed(desktop_picture(32, 32, 2));
    auto second = rig.video();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->keyframe) << "the key frame was taken: no loss";
    auto video = rig.await_video(2s);
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(video->timestamp, 2u);
    std::lock_guard lock(rig.script->m);
    ASSERT_EQ(rig.script->at.size(), 2u);
    EXPECT_GE(rig.script->at[1] - rig.script->at[0], 290ms);
    EXPECT_EQ(rig.script->key_requests, 2);
  }
}

TEST(EncoderThreadTest, EveryExitHasItsLineAndItsBye) {
  struct Row {
    std::string name;
    std::function<void(EncoderRig&)> arrange;  // before the picture
    std::string line;
    std::optional<std::string> bye;
    bool picture = true;
  };
  const std::vector<Row> rows = {
      {"encoder creation fails", [](EncoderRig& r) { r.script->fail_create = true; },
       "会话 " + kEncoderIdText + " 编码器创建失败：编码器错误: scripted refusal",
       "编码器初始化失败: 编码器错误: scripted refusal"},
      {"encoding fails", [](EncoderRig& r) { r.script->fail_encode = true; },
       "会话 " + kEncoderIdText + " 编码失败：编码器错误: scripted failure",
       "编码失败: 编码器错误: scripted failure"},
      {"capture ends", [](EncoderRig& r) { r.frames.sender = {}; },
       "会话 " + kEncoderIdText + " 捕获流中断，编码线程退出", "capture-stopped", false},
      {"stop flag", [](EncoderRig& r) { r.stop->store(true); },
       "会话 " + kEncoderIdText + " 编码线程让出（换画质或停流，连接保持，累计编码 0 帧）",
       std::nullopt, false},
      {"outbound closed", [](EncoderRig& r) { r.link.receiver.close(); },
       "会话 " + kEncoderIdText + " 出站通道关闭，编码线程退出", std::nullopt},
  };
  for (const auto& row : rows) {
    EncoderRig rig;
    row.arrange(rig);
    rig.start(30);
    if (row.picture) rig.feed(desktop_picture(32, 32, 1));
    ASSERT_TRUE(rig.ends_within(2s)) << row.name;
    EXPECT_TRUE(rig.log.contains(row.line)) << row.name;
    if (row.bye) {
      auto bye = rig.next(0ms);
      ASSERT_TRUE(bye.has_value()) << row.name;
      EXPECT_EQ(*bye, SessionMessage(SessionMessage::Bye{*row.bye})) << row.name;
    }
    EXPECT_FALSE(rig.next(0ms).has_value()) << row.name;
    EXPECT_FALSE(rig.video().has_value()) << row.name;
  }
}

TEST(EncoderThreadTest, AStoppedStreamWhoseChannelClosesYieldsQuietly) {
  // The capture thread prunes a stopped subscriber, closing the channel under a waiting
  // thread: the controller must not be told that capture stopped.
  EncoderRig rig;
  rig.start(30);
  rig.feed(desktop_picture(32, 32, 1));
  ASSERT_TRUE(rig.await_video().has_value());
  rig.stop->store(true);
  rig.frames.sender = {};
  ASSERT_TRUE(rig.ends_within(2s));
  EXPECT_TRUE(rig.log.contains("会话 " + kEncoderIdText +
                               " 编码线程让出（换画质或停流，连接保持，累计编码 1 帧）"));
  EXPECT_FALSE(rig.log.contains("捕获流中断"));
  EXPECT_FALSE(rig.next(0ms).has_value());
}

TEST(EncoderThreadTest, ASizeChangeRebuildsTheEncoderWithTheOtherLine) {
  EncoderRig rig;
  rig.start(60);
  rig.feed(desktop_picture(64, 48, 1));
  ASSERT_TRUE(rig.await_video().has_value());
  std::this_thread::sleep_for(20ms);
  rig.feed(desktop_picture(80, 48, 2));
  ASSERT_TRUE(rig.await_video().has_value());
  EXPECT_TRUE(
      rig.log.contains("会话 " + kEncoderIdText + " 编码器：scripted 编码64x48（捕获 64x48）"));
  EXPECT_TRUE(rig.log.contains("会话 " + kEncoderIdText +
                               " 编码尺寸 → 80x48（捕获 80x48），编码器已重建（scripted）"));
  std::lock_guard lock(rig.script->m);
  EXPECT_EQ(rig.script->created, (std::vector<std::pair<unsigned, unsigned>>{{64, 48}, {80, 48}}));
  EXPECT_EQ(rig.script->key_requests, 2);
}

}  // namespace
}  // namespace ov::host
