#include "host/stream/capture_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>

#include "host/input/input_desktop.h"
#include "host/stream/stream_memory.h"
#include "log/log.h"

namespace ov::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCreateAttempts = 5;
constexpr auto kCreateRetry = std::chrono::milliseconds(200);
constexpr std::uint32_t kGrabTimeoutMs = 100;
constexpr auto kPassPause = std::chrono::milliseconds(8);

/// Whole milliseconds since `start`; a reading before it counts as 0.
std::uint64_t ms_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void set_geometry(std::pair<std::int32_t, std::int32_t> origin, std::uint32_t width,
                  std::uint32_t height) {
  CaptureGeometry& geometry = capture_geometry();
  geometry.origin_x.store(origin.first);
  geometry.origin_y.store(origin.second);
  geometry.width.store(width);
  geometry.height.store(height);
}

using CapturerPtr = std::unique_ptr<capture::Capturer>;

/// The state one capture thread keeps between passes.
class CaptureLoop {
 public:
  CaptureLoop(std::shared_ptr<CaptureHub> hub, CapturerFactory make)
      : hub_(std::move(hub)), make_(std::move(make)), log_(ov::log::get("ov_host")) {
    if (!make_) make_ = [] { return capture::Capturer::create(0); };
  }

  /// Runs passes until capturing fails for good (the give-up text) or the hub is stopping
  /// (nullopt).
  std::optional<std::string> run() {
    for (;;) {
      const Pass pass = next_pass();
      if (pass == Pass::Stop) return std::nullopt;
      if (pass == Pass::Idle) continue;
      follow_input_desktop();
      if (!capturer_) {
        if (auto failed = create_capturer()) return failed;
      }
      if (auto failed = grab_and_send()) return failed;
      std::this_thread::sleep_for(kPassPause);
    }
  }

  void release() {
    capturer_.reset();
    nobody_since_.reset();
    forget_last();
    memory_.reset();
  }

 private:
  enum class Pass { Grab, Idle, Stop };

  /// Prunes; with nobody left for the hub's keep_capturer, releases the capturer; idles up
  /// to the hub's idle wait, or until the capturer is due for release (a StreamStart's
  /// notify cuts the wait short).
  Pass next_pass() {
    std::unique_lock lock(hub_->lock);
    if (hub_->stopping) return Pass::Stop;
    prune_subscribers(hub_->subscribers);
    forget_gone_subscribers();
    if (!hub_->subscribers.empty()) {
      nobody_since_.reset();
      return Pass::Grab;
    }
    auto wait = hub_->idle_wait;
    if (capturer_) {
      const auto now = Clock::now();
      if (!nobody_since_) nobody_since_ = now;
      const auto kept = now - *nobody_since_;
      if (kept >= hub_->keep_capturer) {
        log_->info("无流订阅者，释放 DesktopDuplication{}",
                   capture::backend_note(capturer_->is_gdi()));
        release();
      } else {
        wait = std::min(wait, hub_->keep_capturer - kept);
      }
    }
    hub_->wake.wait_for(lock, wait);
    return Pass::Idle;
  }

  /// A capturer grabs the desktop its thread is attached to: when input moved to another
  /// desktop, the capturer is released and the thread follows (never on X11).
  void follow_input_desktop() {
    const std::shared_ptr<InputDesktop> desktop = current_input_desktop();
    const std::optional<InputDesktopProbe> probe = desktop->input_desktop_changed();
    if (!probe || !probe->changed) return;
    release();
    (void)desktop->switch_to_input_desktop();
  }

  /// Makes the capturer in up to 5 attempts; the give-up text when all fail.
  std::optional<std::string> create_capturer() {
    for (int attempt = 1;; ++attempt) {
      if (!memory_) memory_.emplace();
      auto made = make_();
      if (made) {
        capturer_ = std::move(*made);
        const auto origin = capturer_->desktop_origin();
        const auto [width, height] = capturer_->size();
        set_geometry(origin, width, height);
        const bool gdi = capturer_->is_gdi();
        log_->info("共享捕获线程创建捕获器：{}x{} @桌面({},{})（后端 {}，进程内唯一活跃实例）{}",
                   width, height, origin.first, origin.second, gdi ? "GDI" : "DXGI",
                   capture::backend_note(gdi));
        return std::nullopt;
      }
      const std::string reason = made.error().display();
      if (attempt == kCreateAttempts) {
        return fmt::format("捕获初始化失败（重试 {} 次后放弃）: {}", kCreateAttempts, reason);
      }
      log_->warn("捕获初始化失败（第 {}/{} 次，{}ms 后重试）: {}", attempt, kCreateAttempts,
                 kCreateRetry.count(), reason);
      std::this_thread::sleep_for(kCreateRetry);
    }
  }

  /// One grab and its outcome; the give-up text on an error that ends the thread.
  std::optional<std::string> grab_and_send() {
    const auto start = Clock::now();
    auto grabbed = capturer_->grab(kGrabTimeoutMs);
    if (!grabbed) {
      switch (grabbed.error().kind()) {
        case capture::CaptureError::Kind::Timeout: resend_missed(); return std::nullopt;
        case capture::CaptureError::Kind::ResolutionChanged:
          resolution_changed();
          return std::nullopt;
        case capture::CaptureError::Kind::Init:
        case capture::CaptureError::Kind::AccessLost:
        case capture::CaptureError::Kind::Capture: break;
      }
      return fmt::format("捕获失败: {}", grabbed.error().display());
    }
    capture::CaptureFrame& frame = *grabbed;
    const std::uint64_t grab_ms = ms_since(start);
    set_geometry(capturer_->desktop_origin(), frame.width, frame.height);
    if (last_ && !frame.dirty) {
      resend_missed();
      return std::nullopt;
    }
    SharedCaptureFrame record;
    record.pixels = std::move(frame.data);
    record.grab_ms = grab_ms;
    record.width = frame.width;
    record.height = frame.height;
    record.dirty = frame.dirty;
    record.stamp_ms = ms_since(start);
    last_ = record;
    send_to_all();
    return std::nullopt;
  }

  void resolution_changed() {
    // A failed rebuild keeps the old capturer; the next grab reports the change again.
    if (!capturer_->rebuild()) {
      resend_missed();
      return;
    }
    const auto origin = capturer_->desktop_origin();
    const auto [width, height] = capturer_->size();
    set_geometry(origin, width, height);
    log_->info("捕获分辨率切换 → {}x{} @桌面({},{})，已同步注入坐标", width, height, origin.first,
               origin.second);
    forget_last();
  }

  /// Try-sends the newest picture to every subscriber in list order, never waiting. Those
  /// that took it are remembered: one whose channel was full (or that subscribes later) is
  /// offered it again on later passes, so a still screen cannot leave its stream stale.
  void send_to_all() {
    std::lock_guard lock(hub_->lock);
    served_.clear();
    for (CaptureSubscriber& subscriber : hub_->subscribers) offer(subscriber);
  }

  /// Offers the newest picture again to the subscribers that have not taken it.
  void resend_missed() {
    if (!last_) return;
    std::lock_guard lock(hub_->lock);
    for (CaptureSubscriber& subscriber : hub_->subscribers) {
      if (!was_served(subscriber)) offer(subscriber);
    }
  }

  void offer(CaptureSubscriber& subscriber) {
    auto sent = subscriber.frames.try_send(*last_);
    // A closed channel will never take it: count it as served, it is pruned soon.
    if (sent || sent.error().reason == rt::SendFailure::Closed) served_.push_back(subscriber.stop);
  }

  bool was_served(const CaptureSubscriber& subscriber) const {
    // Without a stop flag a subscriber cannot be told apart: it gets new pictures only.
    return !subscriber.stop || std::ranges::find(served_, subscriber.stop) != served_.end();
  }

  /// Drops the memory of subscribers the hub no longer lists (caller holds the hub's lock).
  void forget_gone_subscribers() {
    std::erase_if(served_, [&](const StopFlag& flag) {
      return std::ranges::none_of(hub_->subscribers,
                                  [&](const CaptureSubscriber& s) { return s.stop == flag; });
    });
  }

  void forget_last() {
    last_.reset();
    served_.clear();
  }

  std::shared_ptr<CaptureHub> hub_;
  CapturerFactory make_;
  std::shared_ptr<spdlog::logger> log_;
  // Held while this thread keeps a capturer or pictures; released after them.
  std::optional<StreamMemoryHold> memory_;
  CapturerPtr capturer_;
  // Since when the capturer has had no stream to serve.
  std::optional<Clock::time_point> nobody_since_;
  std::optional<SharedCaptureFrame> last_;  // the last picture sent; none = send the next one
  // Subscribers (by their stop flag) that have taken `last_`.
  std::vector<StopFlag> served_;
};

}  // namespace

CaptureGeometry& capture_geometry() {
  static CaptureGeometry geometry;
  return geometry;
}

void prune_subscribers(std::vector<CaptureSubscriber>& subscribers) {
  std::erase_if(subscribers, [](const CaptureSubscriber& s) { return s.stop && s.stop->load(); });
}

namespace {

/// Logs `text` for each subscriber's session and drops them (closing their channels unless
/// someone else holds them).
void tell_capture_error(std::vector<CaptureSubscriber> taken, std::string_view text) {
  const auto log = ov::log::get("ov_host");
  for (CaptureSubscriber& subscriber : taken) {
    log->info("会话 {} 捕获失败：{}", subscriber.session_id, text);
    subscriber = CaptureSubscriber{};
  }
}

/// Joins `thread` unless it is the calling thread (a thread dropping the last hold on the
/// hub), which is let go instead: it is about to end.
void join_capture_thread(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

/// start_capture_thread with the hub's lock held.
bool start_capture_thread_locked(const std::shared_ptr<CaptureHub>& hub, CapturerFactory make) {
  if (hub->stopping || hub->running.load()) return false;
  // The thread before it has given up and is ending; the new one joins it first.
  auto previous = std::make_shared<std::thread>(std::move(hub->thread));
  hub->running.store(true);
  try {
    hub->thread = std::thread([hub, make = std::move(make), previous]() mutable {
      pthread_setname_np(pthread_self(), "ov-capture");
      if (previous->joinable()) previous->join();
      capture_thread(hub, std::move(make));
    });
  } catch (...) {
    // No thread: let a later StreamStart try again, and fail the caller.
    hub->thread = std::move(*previous);
    hub->running.store(false);
    throw;
  }
  return true;
}

}  // namespace

CaptureHub::~CaptureHub() { join_capture_thread(thread); }

void broadcast_capture_error(CaptureHub& hub, std::string_view text) {
  std::vector<CaptureSubscriber> taken;
  {
    std::lock_guard lock(hub.lock);
    taken.swap(hub.subscribers);
  }
  tell_capture_error(std::move(taken), text);
}

void capture_thread(std::shared_ptr<CaptureHub> hub, CapturerFactory make) {
  CaptureLoop loop(hub, std::move(make));
  const std::optional<std::string> failure = loop.run();
  loop.release();
  std::vector<CaptureSubscriber> taken;
  {
    // One step: a stream subscribing now either is taken here or finds `running` cleared
    // and starts a new thread; it cannot be left with no thread to serve it.
    std::lock_guard lock(hub->lock);
    taken.swap(hub->subscribers);
    hub->running.store(false);
  }
  if (hub->after_give_up) hub->after_give_up();
  if (failure) tell_capture_error(std::move(taken), *failure);
}

bool start_capture_thread(const std::shared_ptr<CaptureHub>& hub, CapturerFactory make) {
  std::lock_guard lock(hub->lock);
  return start_capture_thread_locked(hub, std::move(make));
}

bool subscribe_capture(const std::shared_ptr<CaptureHub>& hub, CaptureSubscriber subscriber,
                       CapturerFactory make) {
  {
    std::lock_guard lock(hub->lock);
    if (hub->stopping) return false;
    hub->subscribers.push_back(std::move(subscriber));
    start_capture_thread_locked(hub, std::move(make));
  }
  hub->wake.notify_all();
  return true;
}

void stop_capture(CaptureHub& hub) {
  std::thread thread;
  {
    std::lock_guard lock(hub.lock);
    hub.stopping = true;
    thread = std::move(hub.thread);
  }
  hub.wake.notify_all();
  join_capture_thread(thread);
  std::vector<CaptureSubscriber> left;
  std::lock_guard lock(hub.lock);
  left.swap(hub.subscribers);
}

}  // namespace ov::host
