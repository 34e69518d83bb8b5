// StreamStart and StreamStop through the dispatcher. The test plays the capture thread: it
// marks the hub's thread as running (so none is started) and pushes pictures into the
// subscribers the dispatcher registered.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "codec/h264_decoder.h"
#include "host/session/session_dispatch.h"
#include "host/state/host_state.h"
#include "host/stream/capture_thread.h"
#include "host/stream/stream_lines.h"
#include "host/stream/stream_memory.h"
#include "host/stream/stream_workers.h"
#include "host/tests/stream_test_support.h"
#include "host/tests/test_support.h"
#include "log/testing.h"
#include "runtime/oneshot.h"
#include "runtime/unbounded_channel.h"
#include "tests/support/process_usage.h"
#include "tests/support/xvfb.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;
using session::SessionKey;
using session::SessionMessage;
using testing::desktop_picture;
using testing::eventually;

constexpr std::uint32_t kStreamSessionId = 0x80000005;
const std::string kIdText = "2147483653";

struct StreamSession {
  log::testing::Capture log{"ov_host"};
  std::shared_ptr<HostState> state;
  SessionKey key{crypto::Secret32(Bytes32{4, 4, 4}), kStreamSessionId};
  rt::UnboundedChannel<protocol::Frame> link = rt::unbounded_channel<protocol::Frame>();
  link::VideoMailbox mailbox;
  RevokeReceiver revoke;
  SessionRegistration registration;

  explicit StreamSession(std::uint32_t bitrate_kbps = 5000, bool fake_capture = true)
      : state(HostState::create(42, bitrate_kbps, make_shared_flag(true))) {
    state->capture_hub()->running = fake_capture;  // true: the test is the capture thread
    auto signal = rt::oneshot<void>();
    revoke = std::move(signal.receiver);
    registration = state->register_session(kStreamSessionId, key, link.sender, mailbox,
                                           std::move(signal.sender));
  }
  /// Ends every encoder thread this session started and waits for each to say so.
  ~StreamSession() {
    const auto started = count("开流：");
    state->remove_session(registration);
    eventually([&] { return count("编码线程让出") >= started; }, 3s);
    std::lock_guard lock(state->capture_hub()->lock);
    state->capture_hub()->subscribers.clear();
  }
  void dispatch(const SessionMessage& message,
                const std::shared_ptr<StreamLines>& lines = nullptr) {
    const Bytes payload = session::seal_message(key, message).payload;
    ASSERT_TRUE(dispatch_session_message(*state, payload, link.sender, nullptr, lines).has_value());
  }
  /// Drops stopped subscribers and hands `frame` to the others, as the capture thread does.
  std::size_t broadcast(const SharedCaptureFrame& frame) {
    auto& hub = *state->capture_hub();
    std::lock_guard lock(hub.lock);
    prune_subscribers(hub.subscribers);
    std::size_t live = 0;
    for (auto& subscriber : hub.subscribers) {
      if (subscriber.stop->load()) continue;
      ++live;
      (void)subscriber.frames.try_send(frame);
    }
    return live;
  }
  /// Feeds pictures until a Video shows up in the mailbox; takes it.
  std::optional<SessionMessage::Video> stream_one(std::uint32_t w = 64, std::uint32_t h = 48) {
    std::optional<SessionMessage::Video> video;
    std::uint64_t n = 0;
    eventually(
        [&] {
          broadcast(desktop_picture(w, h, ++n));
          video = testing::take_video(mailbox, key);
          return video.has_value();
        },
        5s);
    return video;
  }
  std::size_t count(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& text : log.texts()) n += text.find(fragment) != std::string::npos;
    return n;
  }
};

/// Whether the heap in use falls to `before` + `allowance` within `limit`.
::testing::AssertionResult heap_returns(std::size_t before, std::size_t allowance,
                                        std::chrono::seconds limit) {
  std::size_t after = 0;
  const bool returned = eventually(
      [&] {
        after = testsupport::heap_in_use();
        return after <= before + allowance;
      },
      limit);
  if (returned) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "heap in use " << before << " -> " << after;
}

TEST(StreamDispatchTest, TheTierShowsInTheStartLine) {
  struct Row {
    std::uint8_t fps, quality;
    std::uint32_t configured;
    std::string line;
  };
  const std::vector<Row> rows = {
      {0, 7, 5000, "开流：档=均衡 30fps 5000kbps max_edge=Some(1920)（原生捕获，不改桌面分辨率）"},
      {25, 3, 20000, "开流：档=原画 25fps 20000kbps max_edge=None（原生捕获，不改桌面分辨率）"},
      {25, 3, 8000, "开流：档=原画 25fps 12000kbps max_edge=None（原生捕获，不改桌面分辨率）"},
      {60, 0, 5000, "开流：档=流畅 60fps 2000kbps max_edge=Some(1280)（原生捕获，不改桌面分辨率）"},
      {10, 2, 5000, "开流：档=高清 10fps 8000kbps max_edge=Some(2560)（原生捕获，不改桌面分辨率）"},
  };
  for (const auto& row : rows) {
    StreamSession s(row.configured);
    s.dispatch(SessionMessage::StreamStart{row.fps, row.quality});
    EXPECT_TRUE(s.log.contains("会话 " + kIdText + " " + row.line)) << row.line;
  }
}

TEST(StreamDispatchTest, AnUnknownLevelStreamsAtTheBalancedEdge) {
  StreamSession s;
  s.dispatch(SessionMessage::StreamStart{0, 7});
  auto video = s.stream_one(2000, 100);
  ASSERT_TRUE(video.has_value());
  EXPECT_TRUE(video->keyframe);
  EXPECT_TRUE(s.log.contains(" 编码1920x96（捕获 2000x100）"));
}

TEST(StreamDispatchTest, AStreamNeedsARegisteredSession) {
  StreamSession s;
  start_stream(*s.state, 77, SessionMessage::StreamStart{30, 1});
  EXPECT_TRUE(s.log.contains("会话 77 不存在，无法开流"));
  EXPECT_FALSE(s.log.contains("开流："));
  EXPECT_TRUE(s.state->capture_hub()->subscribers.empty());
}

TEST(StreamDispatchTest, ASecondStartLeavesOneEncoder) {
  StreamSession s;
  s.dispatch(SessionMessage::StreamStart{30, 1});
  s.dispatch(SessionMessage::StreamStart{30, 1});
  {
    auto& hub = *s.state->capture_hub();
    std::lock_guard lock(hub.lock);
    ASSERT_EQ(hub.subscribers.size(), 2u);
    EXPECT_TRUE(hub.subscribers[0].stop->load());
    EXPECT_FALSE(hub.subscribers[1].stop->load());
    EXPECT_EQ(hub.subscribers[1].session_id, kStreamSessionId);
  }
  ASSERT_TRUE(s.log.wait_for(
      "会话 " + kIdText + " 编码线程让出（换画质或停流，连接保持，累计编码 0 帧）", 2s));
  ASSERT_TRUE(s.stream_one().has_value());
  EXPECT_EQ(s.count("编码线程让出"), 1u);
  EXPECT_EQ(s.count("编码器："), 1u);
}

TEST(StreamDispatchTest, StopThenStartStreamsAgainOnTheSameLink) {
  StreamSession s;
  s.dispatch(SessionMessage::StreamStart{30, 1});
  ASSERT_TRUE(s.stream_one().has_value());
  s.dispatch(SessionMessage::StreamStop{});
  EXPECT_TRUE(s.log.contains("会话 " + kIdText + " 请求停流"));
  ASSERT_TRUE(s.log.wait_for("编码线程让出", 2s));
  EXPECT_TRUE(s.state->presence(kStreamSessionId).all_registered());
  EXPECT_EQ(s.broadcast(desktop_picture(64, 48, 99)), 0u);

  s.dispatch(SessionMessage::StreamStart{30, 1});
  auto again = s.stream_one();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->keyframe);
  EXPECT_EQ(s.count("编码器："), 2u);
}

TEST(StreamDispatchTest, AStartStopStormKeepsOneEncoderThreadAndGivesItsMemoryBack) {
  constexpr int kAlternations = 200;
  StreamSession s;
  // Warm-up: one stream runs and stops, so the session's thread and the pools exist.
  s.dispatch(SessionMessage::StreamStart{30, 1});
  ASSERT_TRUE(s.stream_one().has_value());
  const std::size_t threads_streaming = testsupport::threads_alive();
  s.dispatch(SessionMessage::StreamStop{});
  ASSERT_TRUE(s.log.wait_for("编码线程让出", 2s));
  s.broadcast(desktop_picture(64, 48, 0));  // prunes the stopped subscriber
  const std::size_t heap_before = testsupport::heap_in_use();

  std::size_t most_threads = 0;
  std::size_t most_encoders = 0;
  for (int i = 0; i < kAlternations; ++i) {
    s.dispatch(SessionMessage::StreamStart{30, 1});
    s.broadcast(desktop_picture(64, 48, static_cast<std::uint64_t>(i) + 1));
    most_threads = std::max(most_threads, testsupport::threads_alive());
    most_encoders = std::max(most_encoders, s.state->stream_workers().alive());
    s.dispatch(SessionMessage::StreamStop{});
  }
  EXPECT_LE(most_encoders, 1u);
  EXPECT_LE(most_threads, threads_streaming) << "a thread per StreamStart";
  EXPECT_TRUE(eventually([&] { return s.count("编码线程让出") == s.count("开流："); }, 5s));
  s.broadcast(desktop_picture(64, 48, 0));
  EXPECT_EQ(s.state->stream_workers().alive(), 1u);
  // The log capture keeps every line of the storm: allow for them.
  EXPECT_TRUE(heap_returns(heap_before, 1024 * 1024, 3s));
}

TEST(StreamDispatchTest, StreamsAskedForFasterThanTheSpacingStartOnePerSpacing) {
  StreamSession s;
  std::uint64_t asked = 0;
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 1s) {
    s.dispatch(SessionMessage::StreamStart{30, 1});
    s.broadcast(desktop_picture(64, 48, ++asked));
    s.dispatch(SessionMessage::StreamStop{});
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Each stream that starts may make its encoder before its stop arrives; the others yield
  // unstarted.
  const auto most = static_cast<std::size_t>(elapsed / kStreamStartSpacing) + 2;
  EXPECT_GT(asked, 4 * most) << "not a storm";
  EXPECT_LE(s.count("编码器："), most) << asked << " streams asked for";
  EXPECT_EQ(s.state->stream_workers().alive(), 1u);
}

/// The lines of `capture` containing `fragment`, each counted with the lines it says were
/// held back before it ("（此前另有 N 条同类记录未逐条写出）").
std::size_t written_and_held(const log::testing::Capture& capture, std::string_view fragment) {
  constexpr std::string_view kHeld = "（此前另有 ";
  std::size_t n = 0;
  for (const auto& text : capture.texts()) {
    if (text.find(fragment) == std::string::npos) continue;
    ++n;
    if (const auto at = text.find(kHeld); at != std::string::npos) {
      n += std::stoull(text.substr(at + kHeld.size()));
    }
  }
  return n;
}

TEST(StreamDispatchTest, AStartStopStormWritesAFewLinesAPeriodAndCountsTheRest) {
  constexpr std::size_t kPairs = 300;
  constexpr std::size_t kBurst = 4;
  constexpr auto kPeriod = 300ms;
  StreamSession s;
  const auto lines = std::make_shared<StreamLines>(kBurst, kPeriod);
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kPairs; ++i) {
    s.dispatch(SessionMessage::StreamStart{30, 1}, lines);
    s.dispatch(SessionMessage::StreamStop{}, lines);
  }
  const auto storm_end = std::chrono::steady_clock::now();
  // A period with nothing held back lets the next one write its first few again.
  const auto periods = static_cast<std::size_t>((storm_end - started) / kPeriod) + 1;
  // The first lines of each kind read as they always do.
  std::vector<std::string> starts;
  for (const auto& text : s.log.texts()) {
    if (text.contains("开流：")) starts.push_back(text);
  }
  ASSERT_GE(starts.size(), kBurst);
  for (std::size_t i = 0; i < kBurst; ++i) {
    EXPECT_EQ(starts[i], "会话 " + kIdText +
                             " 开流：档=均衡 30fps 5000kbps max_edge=Some(1920)（原生捕获，"
                             "不改桌面分辨率）");
  }
  EXPECT_LE(starts.size(), kBurst * periods);
  EXPECT_LE(s.count("请求停流"), kBurst * periods);
  // The streams' own yields may come a little after the storm.
  EXPECT_LE(s.count("编码线程让出"), kBurst * (periods + 1));

  // Once the last period is over, the next line of each kind carries the count held back:
  // nothing goes unsaid.
  std::this_thread::sleep_until(storm_end + kPeriod);  // the throttle's state: a period past
  s.dispatch(SessionMessage::StreamStart{30, 1}, lines);
  s.dispatch(SessionMessage::StreamStop{}, lines);
  EXPECT_EQ(written_and_held(s.log, "开流："), kPairs + 1);
  EXPECT_EQ(written_and_held(s.log, "请求停流"), kPairs + 1);
  EXPECT_LE(written_and_held(s.log, "编码线程让出"), kPairs + 1);
  EXPECT_EQ(s.state->stream_workers().alive(), 1u);
}

TEST(StreamDispatchTest, AStartStreamsTheRealScreen) {
  ov::testing::Xvfb screen(320, 240);
  screen.use();
  ASSERT_TRUE(ov::testing::fill_root(screen.display(), 0, 0, 320, 240, 0x2040c0));
  ASSERT_TRUE(ov::testing::fill_root(screen.display(), 0, 0, 160, 240, 0xc83232));
  {
    StreamSession s(5000, /*fake_capture=*/false);
    s.dispatch(SessionMessage::StreamStart{30, 1});
    EXPECT_TRUE(s.state->capture_hub()->running.load());
    ASSERT_TRUE(eventually([&] { return link::mailbox_has_frame(s.mailbox); }, 10s));
    auto video = testing::take_video(s.mailbox, s.key);
    ASSERT_TRUE(video.has_value());
    EXPECT_TRUE(video->keyframe);
    auto decoder = codec::H264Decoder::create();
    ASSERT_TRUE(decoder);
    auto pictures = decoder->decode(video->data);
    ASSERT_TRUE(pictures && pictures->size() == 1u);
    const auto& picture = (*pictures)[0];
    ASSERT_EQ(picture.width, 320u);
    ASSERT_EQ(picture.height, 240u);
    const std::uint8_t* left = &picture.rgba[(120u * 320u + 40u) * 4];
    const std::uint8_t* right = &picture.rgba[(120u * 320u + 280u) * 4];
    EXPECT_NEAR(left[0], 0xc8, 16);
    EXPECT_NEAR(left[2], 0x32, 16);
    EXPECT_NEAR(right[0], 0x20, 16);
    EXPECT_NEAR(right[2], 0xc0, 16);
    // The stream ends quietly and the idle capture thread lets go of the screen before the
    // server goes away.
    s.state->remove_session(s.registration);
    EXPECT_TRUE(s.log.wait_for("编码线程让出", 3s));
    EXPECT_TRUE(s.log.wait_for("无流订阅者，释放 DesktopDuplication", 3s));
    EXPECT_FALSE(s.log.contains("捕获流中断"));
  }
}

TEST(StreamDispatchTest, WhenTheLastStreamEndsItsMemoryGoesBack) {
  ov::testing::Xvfb screen(1280, 720);
  screen.use();
  ASSERT_TRUE(ov::testing::fill_root(screen.display(), 0, 0, 1280, 720, 0x2040c0));
  ASSERT_TRUE(ov::testing::fill_root(screen.display(), 100, 100, 600, 400, 0xf0f0f0));
  StreamSession s(5000, /*fake_capture=*/false);
  const std::uint64_t releases = stream_memory_releases();
  const std::size_t heap_before = testsupport::heap_in_use();
  // Unscaled 1280x720: pictures of 3.5 MiB each and an encoder of some 10 MiB while it runs.
  s.dispatch(SessionMessage::StreamStart{30, 3});
  ASSERT_TRUE(eventually([&] { return link::mailbox_has_frame(s.mailbox); }, 10s));
  ASSERT_TRUE(testing::take_video(s.mailbox, s.key).has_value());
  EXPECT_EQ(stream_memory_releases(), releases) << "nothing goes back while a stream runs";

  s.dispatch(SessionMessage::StreamStop{});
  EXPECT_TRUE(s.log.wait_for("编码线程让出", 5s));
  EXPECT_TRUE(s.log.wait_for("无流订阅者，释放 DesktopDuplication", 5s));
  EXPECT_TRUE(eventually([&] { return stream_memory_releases() == releases + 1; }, 5s))
      << "once the encoder and the capture let go, the free memory goes back, once";
  // The log lines and the mailbox's last frame stay: allow for them, not for a picture.
  EXPECT_TRUE(heap_returns(heap_before, 2 * 1024 * 1024, 5s));
}

TEST(StreamMemoryTest, OnlyTheLastHoldGivesTheMemoryBack) {
  const std::uint64_t releases = stream_memory_releases();
  {
    const StreamMemoryHold capture;
    { const StreamMemoryHold encoder; }
    EXPECT_EQ(stream_memory_releases(), releases) << "the capture still holds";
  }
  EXPECT_EQ(stream_memory_releases(), releases + 1);
}

}  // namespace
}  // namespace ov::host
