// Glass to glass: how long after a change on the host's screen a controller has a decoded
// picture that shows it. A private 1920×1080 Xvfb shows a desktop; a real host run streams
// it at 30 pictures/s, quality tier 1, over a direct link on 127.0.0.1 to a controller that
// decodes every Video message with the stream receiver's own message handling. A painter
// thread changes a square of the screen at a known instant; the controller's consumer of
// decoded pictures notes when the square shows the new colour. Everything runs in this
// process, so both instants are on one clock; a tap on the host's capture hub also notes
// when the host captured the change.
//
// Two series of changes, each change a random 40 to 110 ms after the previous one was seen:
// "quiet", where nothing else moves, so every change meets an idle encoder; and "busy",
// where a small animation elsewhere redraws every 16 ms, so the encoder is always pacing
// pictures 33 ms apart and a change waits for its slot as on a lively screen.
//
// Before the changes, the still screen: from the first key frame on, nothing changes for
// 5 s and the host should send no Video, only Stats.
//
// A plain program, run by scripts/bench. Options: --changes N per series (default 240).
// OV_ENCODER=soft in the environment measures the host with the software encoder.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "capture_tap.h"
#include "codec/h264_decoder.h"
#include "controller/connect/dial.h"
#include "controller/connect/session_link.h"
#include "controller/stream/stream_receive.h"
#include "host/stream/capture_hub.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "session/session_message.h"
#include "tests/support/host_under_test.h"
#include "tests/support/xvfb.h"
#include "x_painter.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ov::session::SessionMessage;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr std::uint8_t kFps = 30;
constexpr std::uint8_t kTier = 1;
constexpr auto kStill = 5s;
// The square that changes, over both windows in the middle of the screen.
constexpr std::int16_t kSquareX = 896;
constexpr std::int16_t kSquareY = 480;
constexpr std::uint16_t kSquare = 96;
// Consecutive changes never repeat a colour, so a stale picture never matches.
constexpr std::uint32_t kColours[] = {0xE02020, 0x20C040, 0x2040E0, 0xF0D000};
// A decoded 1080p picture spans 2025 pages; this many faults mean most of them were new.
constexpr long kFreshFaults = 1000;
// Longer than any sane latency: a change not seen by then counts as lost.
constexpr auto kGiveUp = 2s;
// The first key frame comes well within this, or the stream is broken.
constexpr auto kFirstKeyWait = 10s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One change as the controller saw it.
struct Sample {
  Clock::duration total;    // change drawn → decoded picture shows it
  Clock::duration arrival;  // change drawn → its Video message read from the link
  Clock::duration decode;   // that message decoded and converted to RGBA (and looked at)
  std::optional<Clock::duration> captured;  // change drawn → host's capture showed it
  long faults = 0;                          // page faults of the handling thread meanwhile
  bool key = false;                         // that message was a key frame
  std::size_t bytes = 0;                    // its H.264 bytes
};

// Shared between the painter thread and the controller's consumer.
struct Probe {
  std::mutex mutex;
  std::condition_variable seen_cv;
  bool pending = false;  // a change is on screen and not yet seen decoded
  std::uint32_t colour = 0;
  Clock::time_point changed_at;
  std::optional<Clock::time_point> captured_at;  // first captured picture that shows it
  Clock::time_point message_at;                  // when the message being handled was read
  rusage usage_before{};
  bool message_key = false;  // whether it is a key frame, and its size
  std::size_t message_bytes = 0;
  std::optional<Sample> seen;
  int series = 0;          // 0 quiet, 1 busy: where the host's Stats are filed
  bool finished = false;   // the painter is done; the controller may stop
  bool abandoned = false;  // the controller has stopped; the painter stops too
};

constexpr const char* kSeriesNames[] = {"quiet", "busy"};

// Whether the decoded picture shows `rgb` in the middle of the square (averaged over 8×8
// pixels; the picture may have been scaled by the tier).
bool shows(const ov::controller::StreamEvent::Frame& f, std::uint32_t rgb) {
  const unsigned cx = (kSquareX + kSquare / 2) * f.width / kWidth;
  const unsigned cy = (kSquareY + kSquare / 2) * f.height / kHeight;
  int sum[3] = {0, 0, 0};
  for (unsigned y = cy - 4; y < cy + 4; ++y) {
    for (unsigned x = cx - 4; x < cx + 4; ++x) {
      const std::uint8_t* p = f.rgba.data() + (std::size_t{y} * f.width + x) * 4;
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
  }
  const int want[3] = {static_cast<int>(rgb >> 16) & 0xFF, static_cast<int>(rgb >> 8) & 0xFF,
                       static_cast<int>(rgb) & 0xFF};
  for (int c = 0; c < 3; ++c) {
    if (std::abs(sum[c] / 64 - want[c]) > 48) return false;
  }
  return true;
}

struct StillResult {
  std::uint64_t video_packets = 0;
  std::uint64_t video_bytes = 0;
  std::size_t stats_messages = 0;
};

struct RunResult {
  StillResult still;
  std::vector<ov::controller::HostStatsReport> host_stats[2];  // during each series
  std::string error;
};

// The controller: dial, stream, watch the still screen, then feed decoded pictures to the
// probe until the painter is finished.
asio::awaitable<RunResult> controller(asio::ip::tcp::endpoint host, std::string code,
                                      std::uint32_t device, Probe* probe, std::mutex* start_mutex,
                                      std::condition_variable* start_cv, bool* start_changes) {
  RunResult result;
  auto link = co_await ov::controller::dial_direct(host, std::move(code), std::nullopt, device);
  if (!link) {
    result.error = "dial: " + link.error().chain();
    co_return result;
  }
  auto decoder = ov::codec::H264Decoder::create();
  if (!decoder) {
    result.error = "decoder";
    co_return result;
  }
  SessionMessage start(SessionMessage::StreamStart{kFps, kTier});
  if (auto sent = co_await ov::controller::send_message(&*link, std::move(start)); !sent) {
    result.error = "StreamStart: " + sent.error().chain();
    co_return result;
  }

  ov::controller::StreamStats stats;
  ov::controller::KeyframeGate gate;
  bool watching_changes = false;
  std::optional<Clock::time_point> first_key;
  std::uint64_t packets_at_key = 0, bytes_at_key = 0;
  std::size_t stats_at_key = 0;
  const auto started = Clock::now();

  const auto consume = [&](ov::controller::StreamEvent event) {
    if (!watching_changes) return;
    if (const auto* host = std::get_if<ov::controller::StreamEvent::Stats>(&event.value)) {
      const std::lock_guard lock(probe->mutex);
      result.host_stats[probe->series].push_back(host->report);
      return;
    }
    const auto* frame = std::get_if<ov::controller::StreamEvent::Frame>(&event.value);
    if (frame == nullptr) return;
    const std::lock_guard lock(probe->mutex);
    if (!probe->pending || !shows(*frame, probe->colour)) return;
    const auto now = Clock::now();
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    std::optional<Clock::duration> captured;
    if (probe->captured_at) captured = *probe->captured_at - probe->changed_at;
    probe->seen = Sample{now - probe->changed_at,
                         probe->message_at - probe->changed_at,
                         now - probe->message_at,
                         captured,
                         after.ru_minflt + after.ru_majflt - probe->usage_before.ru_minflt -
                             probe->usage_before.ru_majflt,
                         probe->message_key,
                         probe->message_bytes};
    probe->pending = false;
    probe->seen_cv.notify_all();
  };
  const ov::controller::StreamEventConsumer consumer(consume);

  for (;;) {
    const auto wait_start = Clock::now();
    auto message = co_await ov::controller::recv_message(&*link, 100ms);
    if (!message) {
      result.error = "receive: " + message.error().chain();
      break;
    }
    const auto now = Clock::now();
    if (*message) {
      gate.record_wait(now - wait_start);
      {
        const auto* video = std::get_if<SessionMessage::Video>(&(*message)->value);
        const std::lock_guard lock(probe->mutex);
        probe->message_at = now;
        ::getrusage(RUSAGE_THREAD, &probe->usage_before);
        probe->message_key = video != nullptr && video->keyframe;
        probe->message_bytes = video != nullptr ? video->data.size() : 0;
      }
      if (ov::controller::handle_stream_message(std::move(**message), *decoder, stats, gate,
                                                consumer)) {
        result.error = "the host ended the stream";
        break;
      }
      if (!first_key && stats.has_keyframe) {
        first_key = now;
        packets_at_key = stats.packets;
        bytes_at_key = stats.video_bytes;
        stats_at_key = stats.host_stats.size();
      }
    }
    if (!first_key && now - started > kFirstKeyWait) {
      result.error = "no key frame arrived";
      break;
    }
    if (first_key && !watching_changes && now - *first_key >= kStill) {
      result.still = {stats.packets - packets_at_key, stats.video_bytes - bytes_at_key,
                      stats.host_stats.size() - stats_at_key};
      watching_changes = true;
      const std::lock_guard lock(*start_mutex);
      *start_changes = true;
      start_cv->notify_all();
    }
    if (watching_changes) {
      const std::lock_guard lock(probe->mutex);
      if (probe->finished) break;
    }
  }
  SessionMessage stop(SessionMessage::StreamStop{});
  (void)co_await ov::controller::send_message(&*link, std::move(stop));
  SessionMessage bye(SessionMessage::Bye{"bench done"});
  (void)co_await ov::controller::send_message(&*link, std::move(bye));
  co_return result;
}

// When a captured picture first shows the pending change: that splits the time before the
// Video message into capture and the rest (pacing, encoding, sending).
void look_for_change(Probe& probe, const ov::host::SharedCaptureFrame& picture,
                     Clock::time_point now) {
  if (picture.width != kWidth || picture.height != kHeight) return;
  const std::size_t at =
      (std::size_t{kSquareY + kSquare / 2} * kWidth + kSquareX + kSquare / 2) * 4;
  const std::uint8_t* p = picture.pixels->data() + at;
  const std::uint32_t rgb = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  const std::lock_guard lock(probe.mutex);
  if (probe.pending && !probe.captured_at && rgb == probe.colour) probe.captured_at = now;
}

// The painter: one change at a time, each after a random pause.
std::vector<std::optional<Sample>> paint_changes(const std::string& display, Probe& probe,
                                                 int changes, unsigned seed) {
  ov::bench::XPainter painter(display);
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pause_ms(40, 110);
  std::vector<std::optional<Sample>> samples;
  for (int k = 0; k < changes; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(gen)));
    const std::uint32_t colour = kColours[k % std::size(kColours)];
    {
      const std::lock_guard lock(probe.mutex);
      if (probe.abandoned) break;
      probe.pending = true;
      probe.colour = colour;
      probe.seen.reset();
      probe.captured_at.reset();
      probe.changed_at = Clock::now();
    }
    painter.fill(kSquareX, kSquareY, kSquare, kSquare, colour);
    std::unique_lock lock(probe.mutex);
    probe.seen_cv.wait_for(lock, kGiveUp,
                           [&] { return probe.seen.has_value() || probe.abandoned; });
    samples.push_back(probe.seen);
    probe.pending = false;
  }
  return samples;
}

using Samples = std::vector<std::optional<Sample>>;

void paint_series(const std::string& display, Probe& probe, int changes, Samples (&out)[2]) {
  out[0] = paint_changes(display, probe, changes, 7);
  {
    const std::lock_guard lock(probe.mutex);
    probe.series = 1;
  }
  {
    const ov::bench::TaskBarAnimation animation(display, kHeight);
    std::this_thread::sleep_for(200ms);  // the encoder is into its paced rhythm
    out[1] = paint_changes(display, probe, changes, 11);
  }
  const std::lock_guard lock(probe.mutex);
  probe.finished = true;
}

// The host's capture thread is detached and outlives the run; it lets go of the screen at
// its next pass once no stream is subscribed. Waiting for that keeps the end quiet when
// the virtual screen is stopped.
void wait_for_capture_release(ov::host::CaptureHub& hub) {
  const auto limit = Clock::now() + 3s;
  while (Clock::now() < limit) {
    {
      const std::lock_guard lock(hub.lock);
      if (hub.subscribers.empty()) return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(
      std::max(0.0, p / 100.0 * static_cast<double>(values.size()) - 1e-9));
  return values[std::min(rank, values.size() - 1)];
}

void print_line(const char* what, const std::vector<double>& values) {
  std::printf("  %-34s p50 %6.1f ms   p95 %6.1f ms   max %6.1f ms\n", what, percentile(values, 50),
              percentile(values, 95), *std::max_element(values.begin(), values.end()));
}

int measure(int changes) {
  ov::testing::Xvfb xvfb(kWidth, kHeight);
  xvfb.use();
  if (!ov::bench::show_desktop(xvfb.display(), kWidth, kHeight)) {
    std::fprintf(stderr, "bench_glass: the virtual screen cannot be reached\n");
    return 1;
  }

  ov::rt::Runtime runtime;
  ov::testsupport::HostUnderTest host(runtime);

  Probe probe;
  std::optional<ov::bench::CaptureTap> tap;
  tap.emplace(*host.state()->capture_hub(),
              [&probe](const ov::host::SharedCaptureFrame& picture, Clock::time_point now) {
                look_for_change(probe, picture, now);
              });
  std::mutex start_mutex;
  std::condition_variable start_cv;
  bool start_changes = false;
  Samples samples[2];
  std::thread painter([&] {
    std::unique_lock lock(start_mutex);
    start_cv.wait(lock, [&] { return start_changes; });
    lock.unlock();
    paint_series(xvfb.display(), probe, changes, samples);
  });

  const RunResult run =
      runtime.block_on(controller(host.endpoint(), host.access_code(), host.device_id(), &probe,
                                  &start_mutex, &start_cv, &start_changes));
  if (!run.error.empty()) {
    {
      const std::lock_guard lock(probe.mutex);
      probe.abandoned = true;
    }
    probe.seen_cv.notify_all();
    {
      const std::lock_guard lock(start_mutex);
      start_changes = true;
    }
    start_cv.notify_all();
    painter.join();
    std::fprintf(stderr, "bench_glass: %s\n", run.error.c_str());
    return 1;
  }
  painter.join();
  tap.reset();
  wait_for_capture_release(*host.state()->capture_hub());

  std::printf("bench_glass: 1920x1080 Xvfb, host streaming %u fps tier %u over 127.0.0.1\n", kFps,
              kTier);
  std::printf(
      "still screen, %lld s after the first key frame: %llu Video messages, %llu Video bytes, "
      "%zu Stats messages\n",
      static_cast<long long>(std::chrono::seconds(kStill).count()),
      static_cast<unsigned long long>(run.still.video_packets),
      static_cast<unsigned long long>(run.still.video_bytes), run.still.stats_messages);

  for (int series = 0; series < 2; ++series) {
    std::vector<double> total, arrival, decode, captured, after_capture;
    std::vector<Sample> seen;
    std::size_t keys = 0;
    for (const auto& sample : samples[series]) {
      if (!sample) continue;
      total.push_back(ms(sample->total));
      arrival.push_back(ms(sample->arrival));
      decode.push_back(ms(sample->decode));
      if (sample->captured) {
        captured.push_back(ms(*sample->captured));
        after_capture.push_back(ms(sample->arrival - *sample->captured));
      }
      seen.push_back(*sample);
      keys += sample->key ? 1 : 0;
    }
    std::printf("%s series: %zu changes drawn, %zu seen, %zu lost (not seen within %lld ms)\n",
                kSeriesNames[series], samples[series].size(), total.size(),
                samples[series].size() - total.size(),
                static_cast<long long>(std::chrono::milliseconds(kGiveUp).count()));
    if (!total.empty()) {
      print_line("change -> decoded picture shows it", total);
      if (!captured.empty()) {
        print_line("change -> host captured it", captured);
        print_line("captured -> its Video message read", after_capture);
      }
      print_line("change -> its Video message read", arrival);
      print_line("its decoding and RGBA conversion", decode);
      std::ranges::sort(seen, [](const Sample& a, const Sample& b) { return a.total > b.total; });
      std::printf("  %zu of them arrived in a key frame; the slowest:", keys);
      for (std::size_t i = 0; i < std::min<std::size_t>(5, seen.size()); ++i) {
        std::printf(" %.0f (%.0f+%.0f%s, %zu B, %ld faults)", ms(seen[i].total),
                    ms(seen[i].arrival), ms(seen[i].decode), seen[i].key ? " key" : "",
                    seen[i].bytes, seen[i].faults);
      }
      std::printf(" ms\n");
      // A picture decoded into memory the process had not touched before pays a page fault
      // per 4 KiB of its 8 MB: how often that happened, and what it cost.
      std::vector<double> fresh;
      for (const Sample& sample : seen) {
        if (sample.faults >= kFreshFaults) fresh.push_back(ms(sample.decode));
      }
      if (!fresh.empty()) {
        std::printf(
            "  %zu decodes wrote into fresh pages (>= %ld page faults): decoding p50 %.1f ms\n",
            fresh.size(), kFreshFaults, percentile(fresh, 50));
      }
    }
    const auto& reports = run.host_stats[series];
    if (!reports.empty()) {
      double fps = 0, encode = 0;
      for (const auto& r : reports) {
        fps += r.fps_x10 / 10.0;
        encode += r.encode_ms;
      }
      const auto n = static_cast<double>(reports.size());
      std::printf(
          "  host Stats (%zu reports): %.1f pictures/s, encode %.1f ms a picture on average\n",
          reports.size(), fps / n, encode / n);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int changes = 240;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--changes") == 0) changes = std::max(1, std::atoi(argv[i + 1]));
  }
  ::setenv("OV_LOG", "warn", 0);  // the host's per-session info lines would bury the figures
  ov::log::init(ov::log::Console::Stderr);
  try {
    return measure(changes);
  } catch (const std::exception& e) {  // the virtual screen or the host did not start
    std::fprintf(stderr, "bench_glass: %s\n", e.what());
    return 1;
  }
}
