// Remote control figures, in one process on a private Xvfb with a real host run:
// - input latency: an Input message as the host's link hands it to the session dispatch,
//   until the pointer position is visible through xcb_query_pointer; p50/p95 over 1000 moves;
// - the viewer sender's merge: a burst of 1000 queued pointer moves over a real link, counted
//   as the pointer motions the X server reports;
// - documents over a direct link on 127.0.0.1: a 256 MiB push and pull (stop-and-wait, one
//   48 KiB chunk per acknowledgement) beside the same bytes sent as sealed chunks with no
//   acknowledgements; the process's peak RSS growth during each.
// A plain program, run by scripts/bench.

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/connect/dial.h"
#include "controller/connect/divided_link.h"
#include "controller/connect/session_link.h"
#include "controller/viewer/viewer_link.h"
#include "host/session/session_dispatch.h"
#include "host/state/host_state.h"
#include "log/log.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/unbounded_channel.h"
#include "session/sealing.h"
#include "tests/support/host_under_test.h"
#include "tests/support/scoped_state.h"
#include "tests/support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ov::session::FileMessage;
using ov::session::InputEvent;
using ov::session::SessionMessage;

// Each of the three document runs moves this many bytes, 268435456, and reports MiB per second
// against it.
constexpr std::uint64_t kDocBytes = 256ull * 1024 * 1024;
// 48 KiB per chunk. 256 MiB is not a whole number of chunks: 5461 full chunks cover 268419072
// bytes, so the last chunk in each loop is 16384 bytes.
constexpr std::size_t kChunk = 49152;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// The process's resident set in KiB (VmRSS).
long rss_kib() {
  // atol skips the blanks after "VmRSS:" and stops at the " kB" unit. A missing line gives 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

/// Samples RSS every millisecond while it lives; the peak growth over the start.
class RssWatch {
 public:
  // The sampling thread starts only after start_, peak_ and stop_ are set, because thread_ is
  // declared after them. thread_ must stay the last member.
  RssWatch()
      : start_(rss_kib()), thread_([this] {
          while (!stop_) {
            // The load-then-store pair is fine here because only the sampling thread writes peak_.
            // Its first sample replaces the initial 0.
            peak_ = std::max(peak_.load(), rss_kib());
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~RssWatch() { finish(); }
  // The watch stops before it reads, so a second call returns the same figure. If the peak is
  // under the start, or no sample was taken, the result is clamped to 0.
  long growth_kib() {
    finish();
    return std::max(0L, peak_.load() - start_);
  }

 private:
  // Safe to call twice: the destructor calls it again after growth_kib, and joinable is false by
  // then.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long start_;
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A failed query yields (-1, -1). That never matches a target, so the caller keeps polling.
std::pair<int, int> pointer(xcb_connection_t* c, xcb_window_t root) {
  auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
  std::pair<int, int> at{-1, -1};
  if (reply) at = {reply->root_x, reply->root_y};
  std::free(reply);
  return at;
}

// Only the dispatch step is timed. The message goes straight into a registered session 7, with no
// network or link in between, and the clock stops when the X server shows the pointer at the
// expected spot.
void input_latency(const ov::testing::Xvfb& xvfb) {
  auto state = ov::host::HostState::create(1, 5000, ov::host::make_shared_flag(true));
  const ov::session::SessionKey key{ov::crypto::Secret32(ov::Bytes32{1}), 7};
  auto link = ov::rt::unbounded_channel<ov::protocol::Frame>();
  auto revoke = ov::rt::oneshot<void>();
  (void)state->register_session(7, key, link.sender, ov::link::VideoMailbox{},
                                std::move(revoke.sender));
  xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::vector<double> samples;
  // 1001 moves are made so that 1000 samples remain after the first is dropped.
  for (int i = 0; i < 1001; ++i) {
    // Multiplying by large primes scatters successive targets. For example, i = 1 gives x = 7919
    // and y = 104729 % 65536 = 39193, so want = (1919*7919/65535, 1079*39193/65535) = (231, 645)
    // on the 1920×1080 screen.
    const auto x = static_cast<std::uint16_t>((i * 7919) % 65536);
    const auto y = static_cast<std::uint16_t>((i * 104729) % 65536);
    const auto want =
        std::pair{static_cast<int>(1919ll * x / 65535), static_cast<int>(1079ll * y / 65535)};
    const ov::Bytes payload =
        ov::session::seal_message(key, SessionMessage::Input{InputEvent::Move{x, y}}).payload;
    const auto start = Clock::now();
    (void)ov::host::dispatch_session_message(*state, payload, link.sender);
    // This spins without sleeping, so the sample includes no polling delay, only the query round
    // trips.
    while (pointer(c, root) != want) {
    }
    if (i > 0) samples.push_back(ms(Clock::now() - start));  // the first one connects
  }
  xcb_disconnect(c);
  // With 1000 sorted samples, p50 is index 500 and p95 is index 950.
  std::ranges::sort(samples);
  std::printf(
      "input: message → pointer visible over %zu moves: p50 %.3f ms, p95 %.3f ms, max %.3f ms\n",
      samples.size(), samples[samples.size() / 2], samples[samples.size() * 95 / 100],
      samples.back());
}

/// Counts the pointer motions the server reports to a full-screen window.
class MotionCounter {
 public:
  // The window covers the whole screen and selects pointer motion, so every move of the pointer is
  // reported here. The values follow the bit order of the mask: override-redirect first, then the
  // event mask.
  explicit MotionCounter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t window = xcb_generate_id(c_);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window);
    // This reply is a round trip, so the window is created and mapped before any move is sent.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~MotionCounter() { xcb_disconnect(c_); }
  /// Motions seen until none has come for 300 ms.
  int drain() {
    int n = 0;
    auto quiet_since = Clock::now();
    // The 300 ms quiet window restarts with every event, so the count ends only after the burst
    // has stopped arriving.
    while (Clock::now() - quiet_since < 300ms) {
      if (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        // The high bit marks events sent by another client; masking it counts those motions too.
        if ((e->response_type & 0x7f) == XCB_MOTION_NOTIFY) ++n;
        std::free(e);
        quiet_since = Clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return n;
  }

 private:
  xcb_connection_t* c_;
};

// Any dial failure ends the whole program, since later figures need a link.
ov::controller::SessionLink dial(ov::rt::Runtime& runtime,
                                 const ov::testsupport::HostUnderTest& host) {
  auto link = runtime.block_on(
      ov::controller::connect_direct(host.endpoint(), host.access_code(), host.device_id(), {}));
  if (!link) {
    std::fprintf(stderr, "dial: %s\n", link.error().chain().c_str());
    std::exit(1);
  }
  return std::move(*link);
}

// All 1000 commands are queued before the counter drains. The sender task therefore sees them as
// one burst, and the reported ratio shows how many it merged.
void merge_ratio(ov::rt::Runtime& runtime, const ov::testsupport::HostUnderTest& host,
                 const ov::testing::Xvfb& xvfb) {
  MotionCounter counter(xvfb.display());
  auto [reader, writer] = ov::controller::divide_link(dial(runtime, host));
  auto commands = ov::rt::unbounded_channel<ov::controller::SenderCommand>();
  auto stop = ov::rt::oneshot<void>();
  auto task = runtime.spawn(ov::controller::gui_link_sender_task(
      std::move(writer), std::make_shared<std::atomic<bool>>(false), std::move(commands.receiver),
      std::move(stop.receiver)));
  for (int i = 1; i <= 1000; ++i) {
    // v runs 60, 120 … 60000, so every move is a distinct point on the diagonal.
    const auto v = static_cast<std::uint16_t>(i * 60);
    (void)commands.sender.send({ov::controller::SenderCommand::Input{InputEvent::Move{v, v}}});
  }
  const int arrived = counter.drain();
  stop.sender.send();
  (void)runtime.block_on(task.join());
  std::printf("merge: a burst of 1000 moves reached the X server as %d motions (%.0f:1)\n", arrived,
              arrived > 0 ? 1000.0 / arrived : 0.0);
}

// Each byte depends on its absolute offset. Chunks at different positions therefore carry
// different data, which a mix-up of offsets would corrupt.
ov::Bytes pattern_chunk(std::uint64_t offset, std::size_t n) {
  ov::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 131);
  return out;
}

/// The next document reply on the link (other messages skipped).
FileMessage next_file(ov::rt::Runtime& runtime, ov::controller::SessionLink& link) {
  // Replies that are not document messages are skipped. A missing reply within 30 s ends the
  // program.
  for (;;) {
    auto got = runtime.block_on(ov::controller::recv_message(&link, 30s));
    if (!got || !*got) {
      std::fprintf(stderr, "documents: no reply\n");
      std::exit(1);
    }
    if (auto* file = std::get_if<SessionMessage::File>(&(**got).value))
      return std::move(file->message);
  }
}

void send(ov::rt::Runtime& runtime, ov::controller::SessionLink& link, SessionMessage message) {
  if (!runtime.block_on(ov::controller::send_message(&link, message))) {
    std::fprintf(stderr, "documents: send failed\n");
    std::exit(1);
  }
}

// The link is dialled once for all three runs. The pull reads back bench.bin, written by the push
// just before it.
void documents(ov::rt::Runtime& runtime, const ov::testsupport::HostUnderTest& host) {
  ov::controller::SessionLink link = dial(runtime, host);
  const double mib = static_cast<double>(kDocBytes) / (1024 * 1024);
  {
    RssWatch rss;
    const auto start = Clock::now();
    send(runtime, link, SessionMessage::File{FileMessage::Offer{1, kDocBytes, "bench.bin"}});
    (void)next_file(runtime, link);  // Accept
    // Stop-and-wait: each chunk is sent, then its reply is awaited before the next. The last chunk
    // carries last = true and is answered with Done instead of an Ack.
    for (std::uint64_t at = 0; at < kDocBytes; at += kChunk) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kDocBytes - at));
      send(runtime, link,
           SessionMessage::File{
               FileMessage::Chunk{1, at, at + n == kDocBytes, pattern_chunk(at, n)}});
      (void)next_file(runtime, link);  // Ack, or Done at the end
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("documents: push 256 MiB %.0f MB/s, peak RSS growth %.1f MiB\n", mib / secs,
                static_cast<double>(rss.growth_kib()) / 1024);
  }
  {
    RssWatch rss;
    const auto start = Clock::now();
    // Pull id 2 is acknowledged with the running byte total after each chunk that is not last. The
    // loop ends at the first reply that is not a chunk.
    send(runtime, link, SessionMessage::File{FileMessage::Pull{2, "bench.bin"}});
    (void)next_file(runtime, link);  // Accept
    std::uint64_t got = 0;
    for (;;) {
      FileMessage reply = next_file(runtime, link);
      auto* chunk = std::get_if<FileMessage::Chunk>(&reply.value);
      if (!chunk) break;  // Done
      got += chunk->data.size();
      if (!chunk->last) send(runtime, link, SessionMessage::File{FileMessage::Ack{2, got}});
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("documents: pull 256 MiB (%llu bytes) %.0f MB/s, peak RSS growth %.1f MiB\n",
                static_cast<unsigned long long>(got), mib / secs,
                static_cast<double>(rss.growth_kib()) / 1024);
  }
  {
    // The same bytes as sealed chunks with nobody waiting: the host opens each and answers
    // it with a short Error (no transfer), which is read only at the end.
    const auto start = Clock::now();
    // Transfer id 99 was never offered, so each chunk meets no transfer and no sender waits
    // between chunks.
    for (std::uint64_t at = 0; at < kDocBytes; at += kChunk) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kDocBytes - at));
      send(runtime, link,
           SessionMessage::File{FileMessage::Chunk{99, at, false, pattern_chunk(at, n)}});
    }
    // The timing ends when the echo of "end" comes back, or after 60 s. A missing echo is printed
    // rather than treated as fatal.
    auto echoed = runtime.block_on(ov::controller::wait_echo(&link, "end", 60s));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("documents: sealed chunks without acknowledgements %.0f MB/s%s\n", mib / secs,
                echoed ? "" : " (no echo)");
  }
}

}  // namespace

int main() {
  // Declared first, so the scratch directory and PUBLIC outlive the host and every run below.
  ov::testsupport::ScratchDir inbox_root;
  ov::testsupport::ScopedEnv pub("PUBLIC", inbox_root.path().c_str());
  ov::testsupport::ScopedEnv quiet("OV_LOG", "warn");
  // The log is set up after OV_LOG is set, so the "warn" level is in force from the start.
  ov::log::init();
  // The private screen is made the display before anything connects to X.
  ov::testing::Xvfb xvfb(1920, 1080);
  xvfb.use();
  input_latency(xvfb);
  // The runtime is only needed from here on, because input_latency calls the dispatch directly.
  ov::rt::Runtime runtime({.worker_threads = 4});
  ov::testsupport::HostUnderTest host(runtime);
  // Control is allowed before merge_ratio sends its Input messages through the real host.
  host.config().allow_control->store(true);
  merge_ratio(runtime, host, xvfb);
  documents(runtime, host);
  return 0;
}
