#include "host/stream/capture_thread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log/testing.h"
#include "platform/process/broken_pipes.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"
#include "tests/support/xvfb.h"

namespace ov::host {
namespace {

using testsupport::count_containing;
using testsupport::eventually;

using namespace std::chrono_literals;
using capture::CaptureError;
using capture::CaptureFrame;

/// An idle wait far longer than any delay of a loaded machine, and the wait for a notified
/// thread to serve a new stream, well short of it: served within the one means woken by the
/// notify, not by the end of the other.
constexpr auto kLongIdle = 60s;
constexpr auto kServedAtOnce = 10s;

/// One scripted grab outcome: a picture (filled with `marker`) or an error.
struct Step {
  std::optional<CaptureError> error;
  std::uint32_t width = 8;
  std::uint32_t height = 4;
  bool dirty = true;
  std::uint8_t marker = 0;
  std::function<void()> before;  // runs inside grab, before the outcome is returned
};

Step picture(std::uint8_t marker, bool dirty = true, std::uint32_t width = 8,
             std::uint32_t height = 4) {
  return Step{std::nullopt, width, height, dirty, marker, {}};
}
Step failure(CaptureError error) { return Step{std::move(error), 0, 0, false, 0, {}}; }

/// What the fake capturers of one test share: the grab outcomes still to come (an empty
/// script means "nothing changed"), rebuild outcomes and counters.
struct CaptureScript {
  std::mutex m;
  std::deque<Step> steps;
  std::deque<bool> rebuilds;  // true = the rebuild succeeds at `rebuilt_size`
  std::pair<std::uint32_t, std::uint32_t> rebuilt_size{0, 0};
  int created = 0;
  int grabs = 0;

  void push(Step step) {
    std::lock_guard lock(m);
    steps.push_back(std::move(step));
  }
};

class FakeCapturer final : public capture::Capturer {
 public:
  FakeCapturer(std::shared_ptr<CaptureScript> script, std::pair<std::uint32_t, std::uint32_t> size)
      : script_(std::move(script)), size_(size) {}

  [[nodiscard]] std::expected<CaptureFrame, CaptureError> grab(std::uint32_t) override {
    std::optional<Step> step;
    {
      std::lock_guard lock(script_->m);
      ++script_->grabs;
      if (!script_->steps.empty()) {
        step = std::move(script_->steps.front());
        script_->steps.pop_front();
      }
    }
    if (!step) {
      std::this_thread::sleep_for(1ms);
      return std::unexpected(CaptureError::timeout());
    }
    if (step->before) step->before();
    if (step->error) return std::unexpected(*step->error);
    CaptureFrame frame;
    frame.width = step->width;
    frame.height = step->height;
    frame.dirty = step->dirty;
    frame.data =
        capture::share_pixels(Bytes(std::size_t{step->width} * step->height * 4, step->marker));
    return frame;
  }
  [[nodiscard]] std::expected<void, CaptureError> rebuild() override {
    std::lock_guard lock(script_->m);
    const bool ok = !script_->rebuilds.empty() && script_->rebuilds.front();
    if (!script_->rebuilds.empty()) script_->rebuilds.pop_front();
    if (!ok) return std::unexpected(CaptureError::init("rebuild refused"));
    size_ = script_->rebuilt_size;
    return {};
  }
  bool is_gdi() const override { return true; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return size_; }
  std::pair<std::int32_t, std::int32_t> desktop_origin() const override { return {10, 20}; }

 private:
  std::shared_ptr<CaptureScript> script_;
  std::pair<std::uint32_t, std::uint32_t> size_;
};

CapturerFactory fake_factory(std::shared_ptr<CaptureScript> script,
                             std::pair<std::uint32_t, std::uint32_t> size = {8, 4}) {
  return [script, size]() -> std::expected<std::unique_ptr<capture::Capturer>, CaptureError> {
    {
      std::lock_guard lock(script->m);
      ++script->created;
    }
    return std::make_unique<FakeCapturer>(script, size);
  };
}

/// A subscriber as the dispatcher makes one; the test keeps the receiving end.
struct Stream {
  StopFlag stop = make_stop_flag();
  CaptureFrameReceiver frames;

  Stream(CaptureHub& hub, std::uint32_t session_id) {
    auto channel = rt::channel<SharedCaptureFrame>(kCaptureChannelCapacity);
    frames = std::move(channel.receiver);
    std::lock_guard lock(hub.lock);
    hub.subscribers.push_back(CaptureSubscriber{std::move(channel.sender), stop, session_id});
  }
  /// The markers of every record until the channel closes.
  std::vector<std::uint8_t> drain() {
    std::vector<std::uint8_t> got;
    while (auto record = frames.blocking_recv_for(2s)) got.push_back(record->pixels->front());
    return got;
  }
};

/// Whether the channel turns out closed (nothing left in it) within 2 s.
bool ends_closed(CaptureFrameReceiver& frames) {
  auto got = frames.blocking_recv_for(2s);
  return !got && got.error() == rt::RecvFailure::Closed;
}

/// Runs the capture thread with fake capturers on a thread of the test. The thread ends by a
/// scripted error; the destructor scripts one too (and keeps a stream subscribed so it is
/// grabbed), so a failed assertion cannot leave the thread running.
struct Running {
  std::shared_ptr<CaptureHub> hub;
  std::shared_ptr<CaptureScript> script;
  std::thread thread;
  Running(std::shared_ptr<CaptureHub> h, std::shared_ptr<CaptureScript> s,
          std::pair<std::uint32_t, std::uint32_t> size = {8, 4})
      : hub(std::move(h)), script(std::move(s)) {
    hub->running.store(true);
    thread =
        std::thread([hub = hub, make = fake_factory(script, size)] { capture_thread(hub, make); });
  }
  ~Running() {
    script->push(failure(CaptureError::capture("test over")));
    auto keep = rt::channel<SharedCaptureFrame>(1);
    {
      std::lock_guard lock(hub->lock);
      hub->subscribers.push_back(CaptureSubscriber{std::move(keep.sender), make_stop_flag(), 0});
    }
    hub->wake.notify_all();
    thread.join();
  }
};

TEST(CaptureThreadTest, CreationFailingEveryTimeGivesUpAfterFiveAttempts) {
  log::testing::Capture log("ov_host");
  auto hub = std::make_shared<CaptureHub>();
  Stream a(*hub, 1);
  Stream b(*hub, 2);
  int attempts = 0;
  CapturerFactory refuse =
      [&]() -> std::expected<std::unique_ptr<capture::Capturer>, CaptureError> {
    ++attempts;
    return std::unexpected(CaptureError::init("no screen"));
  };
  hub->running.store(true);
  const auto start = std::chrono::steady_clock::now();
  capture_thread(hub, refuse);  // returns only once it has given up
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(attempts, 5);
  EXPECT_GE(took, 800ms);  // four pauses of 200 ms between five attempts
  const CaptureError error = CaptureError::init("no screen");
  for (int n = 1; n <= 4; ++n) {
    const std::string warning =
        fmt::format("捕获初始化失败（第 {}/5 次，200ms 后重试）: {}", n, error.display());
    EXPECT_EQ(count_containing(log, warning), 1u) << n;
  }
  EXPECT_FALSE(log.contains("第 5/5 次"));
  const std::string gave_up = fmt::format("捕获初始化失败（重试 5 次后放弃）: {}", error.display());
  EXPECT_TRUE(log.contains(fmt::format("会话 1 捕获失败：{}", gave_up)));
  EXPECT_TRUE(log.contains(fmt::format("会话 2 捕获失败：{}", gave_up)));
  EXPECT_TRUE(ends_closed(a.frames));
  EXPECT_TRUE(ends_closed(b.frames));
  EXPECT_TRUE(hub->subscribers.empty());
  EXPECT_FALSE(hub->running.load());
}

TEST(CaptureThreadTest, AGrabErrorEndsEveryStreamAndClearsRunning) {
  log::testing::Capture log("ov_host");
  auto hub = std::make_shared<CaptureHub>();
  auto script = std::make_shared<CaptureScript>();
  Stream a(*hub, 7);
  script->push(picture(1));
  script->push(failure(CaptureError::capture("read failed")));
  { Running run(hub, script, {8, 4}); }
  EXPECT_TRUE(
      log.contains("共享捕获线程创建捕获器：8x4 @桌面(10,20)（后端 GDI，进程内唯一活跃实例）"
                   " (GDI = X11 GetImage)"));
  EXPECT_TRUE(log.contains(fmt::format("会话 7 捕获失败：捕获失败: {}",
                                       CaptureError::capture("read failed").display())));
  EXPECT_EQ(a.drain(), std::vector<std::uint8_t>{1});
  EXPECT_FALSE(hub->running.load());
}

TEST(CaptureThreadTest, ASubscriberThatNeverReadsGetsTwoWhileAnotherGetsEvery) {
  auto hub = std::make_shared<CaptureHub>();
  auto script = std::make_shared<CaptureScript>();
  Stream idle(*hub, 1);
  Stream reader(*hub, 2);
  std::vector<std::uint8_t> read;
  // Each grab waits until the reader has taken everything sent so far, so the reader's
  // channel is never full and the outcome does not hang on thread timing.
  auto reader_caught_up = [&](std::size_t n) {
    return [&, n] {
      while (read.size() < n) {
        auto record = reader.frames.blocking_recv_for(2s);
        if (!record) return;
        read.push_back(record->pixels->front());
      }
    };
  };
  for (std::uint8_t marker = 1; marker <= 6; ++marker) {
    Step step = picture(marker);
    step.before = reader_caught_up(marker - 1);
    script->push(std::move(step));
  }
  Step end = failure(CaptureError::capture("gone"));
  end.before = reader_caught_up(6);
  script->push(std::move(end));
  { Running run(hub, script); }
  EXPECT_EQ(read, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(idle.drain(), (std::vector<std::uint8_t>{1, 2}));
}

TEST(CaptureThreadTest, UnchangedPicturesAreDroppedExceptTheFirst) {
  auto hub = std::make_shared<CaptureHub>();
  auto script = std::make_shared<CaptureScript>();
  Stream s(*hub, 1);
  script->push(picture(1, false));  // first since the capturer was made: sent
  script->push(picture(2, false));
  script->push(picture(3, true));
  script->push(picture(4, false));
  script->push(failure(CaptureError::capture("gone")));
  { Running run(hub, script); }
  const std::vector<std::uint8_t> got = s.drain();
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 3}));
}

TEST(CaptureThreadTest, AResolutionChangeUpdatesGeometryAndSendsTheNextPicture) {
  log::testing::Capture log("ov_host");
  auto hub = std::make_shared<CaptureHub>();
  auto script = std::make_shared<CaptureScript>();
  Stream s(*hub, 1);
  script->rebuilds = {false, true};  // the first rebuild fails and is retried on the next grab
  script->rebuilt_size = {16, 6};
  std::uint32_t width_seen = 0;
  std::uint32_t height_seen = 0;
  std::uint32_t width_after_failed_rebuild = 0;

  script->push(picture(1, true, 8, 4));
  Step second_change = failure(CaptureError::resolution_changed());
  second_change.before = [&] { width_after_failed_rebuild = capture_geometry().width.load(); };
  script->push(failure(CaptureError::resolution_changed()));
  script->push(std::move(second_change));
  Step after = picture(2, false, 16, 6);
  after.before = [&] {
    width_seen = capture_geometry().width.load();
    height_seen = capture_geometry().height.load();
  };
  script->push(std::move(after));
  script->push(picture(3, false, 16, 6));
  script->push(failure(CaptureError::capture("gone")));
  { Running run(hub, script, {8, 4}); }
  EXPECT_EQ(width_after_failed_rebuild, 8u);
  EXPECT_EQ(width_seen, 16u);
  EXPECT_EQ(height_seen, 6u);
  EXPECT_EQ(count_containing(log, "捕获分辨率切换 → 16x6 @桌面(10,20)，已同步注入坐标"), 1u);
  EXPECT_EQ(capture_geometry().origin_x.load(), 10);
  EXPECT_EQ(capture_geometry().origin_y.load(), 20);

  // The not-dirty picture after the change is sent; the one after it is not.
  std::vector<SharedCaptureFrame> got;
  while (auto record = s.frames.blocking_recv_for(2s)) got.push_back(std::move(*record));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].pixels->front(), 1);
  EXPECT_EQ(got[1].pixels->front(), 2);
  EXPECT_EQ(got[1].width, 16u);
  EXPECT_EQ(got[1].height, 6u);
  EXPECT_EQ(got[1].pixels->size(), 16u * 6 * 4);
  EXPECT_FALSE(got[1].dirty);
}

TEST(CaptureThreadTest, AStoppedStreamIsPrunedAndTheCapturerReleasedOnce) {
  log::testing::Capture log("ov_host");
  auto hub = std::make_shared<CaptureHub>();
  hub->idle_wait = kLongIdle;
  auto script = std::make_shared<CaptureScript>();
  auto first = std::make_unique<Stream>(*hub, 1);
  script->push(picture(1));
  Running run(hub, script);
  ASSERT_TRUE(first->frames.blocking_recv_for(2s).has_value());

  first->stop->store(true);  // StreamStop
  ASSERT_TRUE(log.wait_for("无流订阅者，释放 DesktopDuplication (GDI = X11 GetImage)", 2s));
  // The pruned entry was the channel's only sender: the stream sees it closed.
  EXPECT_TRUE(ends_closed(first->frames));

  // While idle, a new subscriber with a notify is served at once, not after the idle wait.
  script->push(picture(2));
  Stream second(*hub, 2);
  hub->wake.notify_all();
  auto record = second.frames.blocking_recv_for(kServedAtOnce);
  ASSERT_TRUE(record.has_value()) << "not served before the idle wait ended";
  EXPECT_EQ(record->pixels->front(), 2);
  EXPECT_EQ(count_containing(log, "无流订阅者，释放 DesktopDuplication"), 1u);
  {
    std::lock_guard lock(script->m);
    EXPECT_EQ(script->created, 2);  // released while idle, made again for the new stream
  }
}

TEST(CaptureThreadTest, AStreamBackWithinTheKeepTimeFindsTheCapturerReady) {
  log::testing::Capture log("ov_host");
  auto hub = std::make_shared<CaptureHub>();
  hub->idle_wait = kLongIdle;
  hub->keep_capturer = kLongIdle;
  auto script = std::make_shared<CaptureScript>();
  auto first = std::make_unique<Stream>(*hub, 1);
  script->push(picture(1));
  Running run(hub, script);
  ASSERT_TRUE(first->frames.blocking_recv_for(2s).has_value());

  // Stopped and started again, as a controller switching at full rate does: the stopped
  // stream is pruned, the capturer stays and serves the next one.
  first->stop->store(true);
  EXPECT_TRUE(ends_closed(first->frames));
  script->push(picture(2));
  Stream second(*hub, 2);
  hub->wake.notify_all();
  auto record = second.frames.blocking_recv_for(kServedAtOnce);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pixels->front(), 2);
  EXPECT_FALSE(log.contains("无流订阅者"));
  std::lock_guard lock(script->m);
  EXPECT_EQ(script->created, 1);
}

TEST(CaptureThreadTest, ASubscriberThatWasFullGetsTheLastPictureOnceTheScreenIsStill) {
  auto hub = std::make_shared<CaptureHub>();
  auto script = std::make_shared<CaptureScript>();
  Stream s(*hub, 1);
  Stream other(*hub, 2);
  std::atomic<int> other_got{0};
  std::jthread other_reader([&] {
    while (other.frames.blocking_recv_for(5s)) ++other_got;
  });
  script->push(picture(1));
  script->push(picture(2));
  script->push(picture(3));  // `s` is full: it misses this one
  Running run(hub, script);
  auto grabs = [&] {
    std::lock_guard lock(script->m);
    return script->grabs;
  };
  // Picture 3 went out during the third grab's pass, before the fourth grab.
  ASSERT_TRUE(eventually([&] { return grabs() >= 4; }));

  // The screen stays still from here on (grabs time out); once `s` makes room it is offered
  // the picture it missed, and nothing else.
  std::vector<std::uint8_t> got;
  for (int i = 0; i < 3; ++i) {
    auto record = s.frames.blocking_recv_for(2s);
    ASSERT_TRUE(record.has_value()) << i;
    got.push_back(record->pixels->front());
  }
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
  // Several more still passes: the missed picture is not sent twice.
  const int grabs_before = grabs();
  ASSERT_TRUE(eventually([&] { return grabs() >= grabs_before + 5; }));
  auto extra = s.frames.try_recv();
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error(), rt::RecvFailure::Empty);
  EXPECT_TRUE(eventually([&] { return other_got.load() == 3; }));
}

TEST(CaptureThreadTest, AStreamJoiningAStillScreenGetsTheLastPicture) {
  auto hub = std::make_shared<CaptureHub>();
  auto script = std::make_shared<CaptureScript>();
  Stream first(*hub, 1);
  script->push(picture(1));
  Running run(hub, script);
  ASSERT_TRUE(first.frames.blocking_recv_for(2s).has_value());

  // The screen stays still: a stream that subscribes now (a second viewer, or a restart at
  // another quality) still gets the picture on screen, and the first one gets it only once.
  Stream second(*hub, 2);
  hub->wake.notify_all();
  auto record = second.frames.blocking_recv_for(2s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pixels->front(), 1);
  auto again = first.frames.try_recv();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), rt::RecvFailure::Empty);
}

TEST(CaptureThreadTest, StartingTwiceStartsOneThread) {
  auto hub = std::make_shared<CaptureHub>();
  hub->running.store(true);
  EXPECT_FALSE(start_capture_thread(hub));
  EXPECT_TRUE(hub->running.load());
}

TEST(CaptureThreadTest, AStreamSubscribingAsTheThreadGivesUpGetsANewThread) {
  log::testing::Capture log("ov_host");
  auto hub = std::make_shared<CaptureHub>();
  auto script = std::make_shared<CaptureScript>();
  script->push(failure(CaptureError::capture("gone")));
  script->push(picture(9));  // what the next thread grabs
  Stream first(*hub, 1);
  auto late = rt::channel<SharedCaptureFrame>(kCaptureChannelCapacity);
  std::atomic<bool> subscribed{false};
  // The StreamStart lands in the give-up window, on the thread that is giving up.
  hub->after_give_up = [&] {
    if (subscribed.exchange(true)) return;
    EXPECT_TRUE(subscribe_capture(
        hub, CaptureSubscriber{std::move(late.sender), make_stop_flag(), 2}, fake_factory(script)));
  };
  ASSERT_TRUE(start_capture_thread(hub, fake_factory(script)));

  EXPECT_TRUE(ends_closed(first.frames));
  auto record = late.receiver.blocking_recv_for(2s);
  ASSERT_TRUE(record.has_value()) << "the late stream was left without a capture thread";
  EXPECT_EQ(record->pixels->front(), 9);
  stop_capture(*hub);
  EXPECT_FALSE(hub->running.load());
  EXPECT_EQ(script->created, 2);
}

TEST(CaptureThreadTest, StopEndsTheThreadAndNoneStartsAfterwards) {
  auto hub = std::make_shared<CaptureHub>();
  auto script = std::make_shared<CaptureScript>();
  script->push(picture(1));
  Stream stream(*hub, 3);
  ASSERT_TRUE(start_capture_thread(hub, fake_factory(script)));
  ASSERT_TRUE(stream.frames.blocking_recv_for(2s).has_value());
  stop_capture(*hub);
  EXPECT_FALSE(hub->thread.joinable());
  EXPECT_FALSE(hub->running.load());
  EXPECT_TRUE(ends_closed(stream.frames));
  EXPECT_FALSE(start_capture_thread(hub, fake_factory(script)));
  auto refused = rt::channel<SharedCaptureFrame>(1);
  EXPECT_FALSE(
      subscribe_capture(hub, CaptureSubscriber{std::move(refused.sender), make_stop_flag(), 4}));
  EXPECT_TRUE(refused.receiver.is_closed());
}

TEST(CaptureThreadTest, PruneKeepsTheOrderOfTheStreamsLeft) {
  CaptureHub hub;
  Stream a(hub, 1);
  Stream b(hub, 2);
  Stream c(hub, 3);
  b.stop->store(true);
  prune_subscribers(hub.subscribers);
  ASSERT_EQ(hub.subscribers.size(), 2u);
  EXPECT_EQ(hub.subscribers[0].session_id, 1u);
  EXPECT_EQ(hub.subscribers[1].session_id, 3u);
  auto pruned = b.frames.try_recv();
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error(), rt::RecvFailure::Closed);
}

/// Pixel (x, y) of a record as 0xRRGGBB.
std::uint32_t rgb_at(const SharedCaptureFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels->data() + (std::size_t{y} * f.width + x) * 4;
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

TEST(CaptureThreadRealScreenTest, DrawnChangesArriveAndALostServerEndsTheThread) {
  // As in a host's process: the thread's write to the lost server below fails instead of
  // ending the test's process by SIGPIPE (when the loss comes just before a write).
  platform::ignore_broken_pipes();
  log::testing::Capture log("ov_host");
  ov::testing::Xvfb x(320, 240);
  x.use();
  ASSERT_TRUE(ov::testing::fill_root(x.display(), 0, 0, 320, 240, 0x000000));
  auto hub = std::make_shared<CaptureHub>();
  hub->idle_wait = kLongIdle;
  auto first = std::make_unique<Stream>(*hub, 5);
  ASSERT_TRUE(start_capture_thread(hub));
  EXPECT_FALSE(start_capture_thread(hub));

  auto record = first->frames.blocking_recv_for(2s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->width, 320u);
  EXPECT_EQ(record->height, 240u);
  EXPECT_EQ(record->pixels->size(), 320u * 240 * 4);
  EXPECT_EQ(rgb_at(*record, 60, 50), 0x000000u);
  EXPECT_EQ(capture_geometry().width.load(), 320u);
  EXPECT_EQ(capture_geometry().height.load(), 240u);

  ASSERT_TRUE(ov::testing::fill_root(x.display(), 40, 30, 64, 64, 0xff8000));
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto next = first->frames.blocking_recv_for(1s);
    if (!next) continue;
    EXPECT_TRUE(next->dirty);
    seen = rgb_at(*next, 40, 30) == 0xff8000 && rgb_at(*next, 103, 93) == 0xff8000 &&
           rgb_at(*next, 104, 94) == 0x000000 && rgb_at(*next, 39, 29) == 0x000000;
  }
  EXPECT_TRUE(seen);

  // Idle: the capturer is released; a new stream with a notify wakes the thread at once.
  first->stop->store(true);
  ASSERT_TRUE(log.wait_for("无流订阅者，释放 DesktopDuplication", 2s));
  first.reset();
  Stream second(*hub, 6);
  hub->wake.notify_all();
  ASSERT_TRUE(second.frames.blocking_recv_for(kServedAtOnce).has_value())
      << "not served before the idle wait ended";

  // The server goes away: the thread gives up, ends the stream and clears `running`.
  x.stop();
  EXPECT_TRUE(log.wait_for("会话 6 捕获失败：捕获失败: ", 5s));
  while (second.frames.blocking_recv_for(2s)) {
  }
  EXPECT_TRUE(second.frames.is_closed());
  EXPECT_TRUE(eventually([&] { return !hub->running.load(); }));
}

}  // namespace
}  // namespace ov::host
