#pragma once
// The shared capture thread's hub: every video stream of a host state subscribes here, and
// the one capture thread hands each changed picture to every subscriber. A picture's bytes
// are held once and shared read-only; each subscriber has a channel of two records, so a
// slow stream loses pictures instead of holding back capture or the other streams.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/capture_frame.h"
#include "host/stream/stop_flag.h"
#include "runtime/channel.h"

namespace ov::host {

/// One captured picture as the capture thread hands it to the encoder threads.
struct SharedCaptureFrame {
  /// width × height BGRA pixels, rows of width × 4 bytes, top row first; shared, never changed.
  capture::SharedPixels pixels;
  /// Milliseconds from the start of the grab to the making of this record: the picture's
  /// time stamp for the encoder.
  std::uint64_t stamp_ms = 0;
  /// Milliseconds the grab itself took (averaged into Stats `capture_ms`).
  std::uint64_t grab_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// The picture is known to differ from the previous one.
  bool dirty = false;
};

/// Records for one encoder thread; the capture thread only ever try-sends.
inline constexpr std::size_t kCaptureChannelCapacity = 2;
using CaptureFrameSender = rt::Sender<SharedCaptureFrame>;
using CaptureFrameReceiver = rt::Receiver<SharedCaptureFrame>;

/// One stream's entry in the hub.
struct CaptureSubscriber {
  CaptureFrameSender frames;
  StopFlag stop;
  std::uint32_t session_id = 0;
};

/// One per host state. `subscribers`, `wake`, `stopping` and `thread` go with `lock`;
/// `running` says a capture thread serves the hub: it is set under the lock when one starts,
/// and the thread clears it under the lock in the same step as it takes the subscribers
/// when it gives up, so a stream subscribing at that moment is either taken (and told) or
/// starts a new thread.
struct CaptureHub {
  CaptureHub() = default;
  CaptureHub(const CaptureHub&) = delete;
  CaptureHub& operator=(const CaptureHub&) = delete;
  /// Joins the last capture thread (see stop_capture).
  ~CaptureHub();

  std::mutex lock;
  std::condition_variable wake;
  std::vector<CaptureSubscriber> subscribers;
  std::atomic<bool> running{false};
  /// The run is ending: the capture thread ends and no new one starts.
  bool stopping = false;
  /// The capture thread started last (each one joins the one before it first).
  std::thread thread;
  /// How long the thread idles without subscribers before it looks again; a StreamStart's
  /// notify cuts it short. Tests lengthen it to tell the notify from the timeout.
  std::chrono::steady_clock::duration idle_wait = std::chrono::milliseconds(500);
  /// How long the thread keeps its capturer once no stream is left: a stream started again
  /// meanwhile finds it ready, and a controller that starts and stops its stream at full
  /// rate does not make one (and log it) every pass.
  std::chrono::steady_clock::duration keep_capturer = std::chrono::milliseconds(500);
  /// For tests: runs on the capture thread right after it gave up (subscribers taken,
  /// `running` cleared), before it ends.
  std::function<void()> after_give_up;
};

/// Where the captured output sits on the desktop and how big it is; written only by the
/// capture thread, read without a lock by input injection (all zero until the first capture;
/// a zero width or height means "not known yet").
struct CaptureGeometry {
  std::atomic<std::int32_t> origin_x{0};
  std::atomic<std::int32_t> origin_y{0};
  std::atomic<std::uint32_t> width{0};
  std::atomic<std::uint32_t> height{0};
};

/// The process-wide capture geometry.
CaptureGeometry& capture_geometry();

}  // namespace ov::host
