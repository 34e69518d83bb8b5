// Stream starts on a busy screen: does the controller's picture ever freeze? A private
// 1920×1080 Xvfb shows a desktop on which a program scrolls a large area every 33 ms; a real
// host run streams it at 30 pictures/s, quality tier 1, over a direct link on 127.0.0.1.
// Each start is a controller in a process of its own (this program again, with --start), as
// a user's controller is: its first decode meets fresh memory as it would there. It receives
// for 10 s with the stream receiver's own handling of each message, key-frame gate included,
// and reports what it received, what it decoded and the longest time without a new picture.
//
// The aim: in every start at least 97 % of the pictures received are decoded, and no gap
// between decoded pictures comes near the freezes a closed gate used to cause.
//
// A plain program, run by scripts/bench. Options: --starts N (default 20), --seconds S per
// start (default 10). OV_ENCODER=soft in the environment measures the software encoder.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "codec/h264_decoder.h"
#include "controller/connect/dial.h"
#include "controller/connect/session_link.h"
#include "controller/stream/stream_receive.h"
#include "link/link_io.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "session/session_message.h"
#include "tests/support/child_process.h"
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
constexpr double kAimDecoded = 0.97;
// The access code goes to each controller through its environment, not its command line.
constexpr const char* kCodeVariable = "OV_BENCH_ACCESS_CODE";
constexpr const char* kResultTag = "start-result";
constexpr const char* kGateClosedLine = "关键帧门关闭";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What one start saw, as the controller process reports it on one line.
struct StartResult {
  std::uint64_t packets = 0;
  std::uint64_t decoded = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t gate_closes = 0;
  double first_picture_ms = 0;  // StreamStart sent → first picture decoded
  double first_decode_ms = 0;   // handling of the first key frame: decode and RGBA
  double second_decode_ms = 0;  // the picture after it
  double longest_gap_ms = 0;    // between decoded pictures, and from the last one to the end

  std::string line() const {
    char text[256];
    std::snprintf(
        text, sizeof text, "%s %llu %llu %llu %llu %.1f %.1f %.1f %.1f", kResultTag,
        static_cast<unsigned long long>(packets), static_cast<unsigned long long>(decoded),
        static_cast<unsigned long long>(keyframes), static_cast<unsigned long long>(gate_closes),
        first_picture_ms, first_decode_ms, second_decode_ms, longest_gap_ms);
    return text;
  }
  static std::optional<StartResult> parse(const std::string& out) {
    const auto at = out.find(kResultTag);
    if (at == std::string::npos) return std::nullopt;
    std::istringstream in(out.substr(at + std::strlen(kResultTag)));
    StartResult r;
    in >> r.packets >> r.decoded >> r.keyframes >> r.gate_closes >> r.first_picture_ms >>
        r.first_decode_ms >> r.second_decode_ms >> r.longest_gap_ms;
    if (!in) return std::nullopt;
    return r;
  }
};

// ---- the controller: one start, in its own process -----------------------------------

// receive_stream's loop, with a consumer that notes when each picture was decoded.
asio::awaitable<std::optional<StartResult>> receive_one(asio::ip::tcp::endpoint host,
                                                        std::string code, std::uint32_t device,
                                                        Clock::duration duration) {
  auto link = co_await ov::controller::dial_direct(host, std::move(code), std::nullopt, device);
  if (!link) {
    std::fprintf(stderr, "dial: %s\n", link.error().chain().c_str());
    co_return std::nullopt;
  }
  // In receive_stream's order: the decoder is made before the host is asked.
  auto decoder = ov::codec::H264Decoder::create();
  if (!decoder) co_return std::nullopt;
  const auto requested = Clock::now();
  SessionMessage start_request(SessionMessage::StreamStart{kFps, kTier});
  if (!co_await ov::controller::send_message(&*link, std::move(start_request))) {
    co_return std::nullopt;
  }

  StartResult result;
  ov::controller::StreamStats stats;
  ov::controller::KeyframeGate gate;
  const auto started = Clock::now();
  std::optional<Clock::time_point> last_picture;
  const ov::controller::StreamEventConsumer consume = [&](ov::controller::StreamEvent event) {
    if (!std::holds_alternative<ov::controller::StreamEvent::Frame>(event.value)) return;
    const auto now = Clock::now();
    if (last_picture) {
      result.longest_gap_ms = std::max(result.longest_gap_ms, ms(now - *last_picture));
    } else {
      result.first_picture_ms = ms(now - requested);
    }
    last_picture = now;
  };
  while (Clock::now() - started < duration) {
    const auto wait_start = Clock::now();
    auto message =
        co_await ov::link::recv_sealed(&link->read_half(), link->key(), &link->token_slot());
    if (!message) {
      std::fprintf(stderr, "receive: %s\n", message.error().chain().c_str());
      co_return std::nullopt;
    }
    // The gate closes by the burst rule before the message is handled, or by a failed
    // decode while it is.
    bool was_closed = gate.skip_until_keyframe;
    gate.record_wait(Clock::now() - wait_start);
    if (!was_closed && gate.skip_until_keyframe) ++result.gate_closes;
    was_closed = gate.skip_until_keyframe;
    const std::uint64_t decoded_before = stats.decoded_frames;
    const auto handling = Clock::now();
    const bool ended =
        ov::controller::handle_stream_message(std::move(*message), *decoder, stats, gate, consume);
    if (stats.decoded_frames > decoded_before) {
      if (stats.decoded_frames == 1) result.first_decode_ms = ms(Clock::now() - handling);
      if (stats.decoded_frames == 2) result.second_decode_ms = ms(Clock::now() - handling);
    }
    if (!was_closed && gate.skip_until_keyframe) ++result.gate_closes;
    if (ended) break;
  }
  const auto ended_at = Clock::now();
  if (last_picture) {
    result.longest_gap_ms = std::max(result.longest_gap_ms, ms(ended_at - *last_picture));
  }
  SessionMessage stop(SessionMessage::StreamStop{});
  (void)co_await ov::controller::send_message(&*link, std::move(stop));
  SessionMessage bye(SessionMessage::Bye{"bench done"});
  (void)co_await ov::controller::send_message(&*link, std::move(bye));
  result.packets = stats.packets;
  result.decoded = stats.decoded_frames;
  result.keyframes = stats.keyframes;
  co_return result;
}

int controller_main(std::uint16_t port, std::uint32_t device, int seconds) {
  ::setenv("OV_LOG", "warn,ov_controller=debug", 1);  // the gate's lines, nothing chatty
  ov::log::init(ov::log::Console::Stderr);
  const char* code = std::getenv(kCodeVariable);
  if (code == nullptr) return 2;
  ov::rt::Runtime runtime;
  const asio::ip::tcp::endpoint host(asio::ip::address_v4::loopback(), port);
  const auto result =
      runtime.block_on(receive_one(host, code, device, std::chrono::seconds(seconds)));
  if (!result) return 1;
  std::printf("%s\n", result->line().c_str());
  return 0;
}

// ---- the busy screen and the host ----------------------------------------------------

std::size_t count_of(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++n;
  }
  return n;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int measure(int starts, int seconds) {
  ov::testing::Xvfb xvfb(kWidth, kHeight);
  xvfb.use();
  if (!ov::bench::show_desktop(xvfb.display(), kWidth, kHeight)) {
    std::fprintf(stderr, "bench_stream_starts: the virtual screen cannot be reached\n");
    return 1;
  }
  ov::rt::Runtime runtime;
  ov::testsupport::HostUnderTest host(runtime);
  const ov::bench::ScrollingArea scroller(xvfb.display());

  std::printf(
      "bench_stream_starts: 1920x1080 Xvfb, a %ux%u area scrolling every %lld ms; host "
      "streaming %u fps tier %u over 127.0.0.1; %d starts of %d s, each controller in its own "
      "process\n",
      ov::bench::ScrollingArea::kW, ov::bench::ScrollingArea::kH,
      static_cast<long long>(ov::bench::ScrollingArea::kEvery.count()), kFps, kTier, starts,
      seconds);
  std::printf(
      "start  received  decoded  ratio   keys  gate closes (logged)  first picture  first "
      "decode  second decode  longest gap\n");
  std::vector<double> ratios, gaps, first_decodes, second_decodes, first_pictures;
  int failed = 0, below_aim = 0;
  std::uint64_t closes = 0;
  const ov::testsupport::Env env{{kCodeVariable, host.access_code()}};
  const std::string self = "/proc/self/exe";
  char exe[4096] = {};
  const ssize_t len = ::readlink(self.c_str(), exe, sizeof exe - 1);
  if (len <= 0) return 1;
  for (int i = 0; i < starts; ++i) {
    ov::testsupport::Child child(exe,
                                 {"--start", std::to_string(host.listen_port()),
                                  std::to_string(host.device_id()), std::to_string(seconds)},
                                 env);
    const int code = child.finish(std::chrono::seconds(seconds + 20));
    const auto result = StartResult::parse(child.out());
    if (code != 0 || !result) {
      ++failed;
      std::printf("%5d  failed (exit %d): %s\n", i + 1, code, child.err().c_str());
      continue;
    }
    const double ratio = result->packets ? static_cast<double>(result->decoded) /
                                               static_cast<double>(result->packets)
                                         : 0;
    below_aim += ratio < kAimDecoded ? 1 : 0;
    closes += result->gate_closes;
    ratios.push_back(ratio);
    gaps.push_back(result->longest_gap_ms);
    first_decodes.push_back(result->first_decode_ms);
    second_decodes.push_back(result->second_decode_ms);
    first_pictures.push_back(result->first_picture_ms);
    std::printf(
        "%5d  %8llu  %7llu  %5.1f%%  %4llu  %11llu (%zu)  %10.0f ms  %9.1f ms  %10.1f ms  %8.0f "
        "ms\n",
        i + 1, static_cast<unsigned long long>(result->packets),
        static_cast<unsigned long long>(result->decoded), 100 * ratio,
        static_cast<unsigned long long>(result->keyframes),
        static_cast<unsigned long long>(result->gate_closes),
        count_of(child.err(), kGateClosedLine), result->first_picture_ms, result->first_decode_ms,
        result->second_decode_ms, result->longest_gap_ms);
    std::fflush(stdout);
  }
  if (ratios.empty()) return 1;
  std::printf(
      "summary: %zu starts measured, %d failed; decoded/received min %.1f%% (aim >= %.0f%%: %d "
      "below); gate closed %llu times; longest gap median %.0f ms, max %.0f ms; first decode "
      "median %.1f ms, max %.1f ms; second decode median %.1f ms, max %.1f ms; first picture "
      "median %.0f ms\n",
      ratios.size(), failed, 100 * *std::min_element(ratios.begin(), ratios.end()),
      100 * kAimDecoded, below_aim, static_cast<unsigned long long>(closes), median(gaps),
      *std::max_element(gaps.begin(), gaps.end()), median(first_decodes),
      *std::max_element(first_decodes.begin(), first_decodes.end()), median(second_decodes),
      *std::max_element(second_decodes.begin(), second_decodes.end()), median(first_pictures));
  return failed == 0 && below_aim == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--start") == 0) {
    return controller_main(static_cast<std::uint16_t>(std::atoi(argv[2])),
                           static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                           std::atoi(argv[4]));
  }
  int starts = 20, seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--starts") == 0) starts = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  ::setenv("OV_LOG", "warn", 0);  // the host's per-session info lines would bury the figures
  ov::log::init(ov::log::Console::Stderr);
  try {
    return measure(starts, seconds);
  } catch (const std::exception& e) {  // the virtual screen or the host did not start
    std::fprintf(stderr, "bench_stream_starts: %s\n", e.what());
    return 1;
  }
}
