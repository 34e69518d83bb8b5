// Glass to glass through the desktop application, and its processor time on a busy stream.
// A real host run in this process streams a private 1920×1080 Xvfb; the real `ovalink`
// program, on an Xvfb of its own, connects to it from its launch variables (30 pictures/s,
// its default quality tier) and shows the stream in its viewer window. A change is a square
// of the host's screen painted a new colour; it counts as seen when a few pixels of the
// viewer window, read back with GetImage as fast as is reasonable, show that colour: what a
// user would see. Both instants are on this process's steady clock. The split: a tap on the
// host's capture hub notes when the host captured the change, and the program reaches the
// host through a relay here that notes when the change's picture arrived; what follows
// (decoding, the preview JPEG, the bridge, the page's decoding and drawing) is the
// program's share.
//
// The processor time: the host's whole screen changes 30 times a second for 10 s, and the
// program with its WebKit processes is charged its user and system time over that window.
//
// Every figure comes with the machine's load average: other work on the machine shows in
// them.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/ovalink/desktop/tests/support/program_env.h"
#include "apps/ovalink/desktop/tests/support/x_windows.h"
#include "bench/capture_tap.h"
#include "bench/desktop_picture.h"
#include "bench/x_painter.h"
#include "log/log.h"
#include "tests/support/child_process.h"
#include "tests/support/host_under_test.h"
#include "tests/support/process_usage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace ov::bench::viewer_glass {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kHostWidth = 1920;
constexpr std::uint16_t kHostHeight = 1080;
// The program's screen, as the desktop tests give it.
constexpr std::uint16_t kAppWidth = 1600;
constexpr std::uint16_t kAppHeight = 1000;
// The square that changes, in the middle of the host's screen: large enough to stay many
// pixels wide in the viewer's scaled-down picture.
constexpr std::int16_t kSquareX = 864;
constexpr std::int16_t kSquareY = 444;
constexpr std::uint16_t kSquare = 192;
// The colour that finds the square in the viewer window before the changes.
constexpr std::uint32_t kFinderColour = 0xFF00FF;
// Consecutive changes never repeat a colour, so a stale picture never matches.
constexpr std::uint32_t kColours[] = {0xE02020, 0x20C040, 0x2040E0, 0xF0D000};
// JPEG at the viewer's quality keeps a flat colour within this of each channel.
constexpr int kTolerance = 40;
// The side of the patch of viewer pixels read per look.
constexpr std::uint16_t kPatch = 4;
// Between two looks at the viewer: often enough for a millisecond's resolution, rare
// enough to leave the shared X server to the program's own drawing.
constexpr auto kLookEvery = 500us;
// A change not seen by then counts as lost.
constexpr auto kGiveUp = 2s;
// WebKit's first start on a loaded machine takes seconds.
constexpr auto kAppStartLimit = 120s;
constexpr int kChanges = 200;
constexpr auto kBusyWindow = 10s;
constexpr int kBusyFps = 30;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(
      std::max(0.0, p / 100.0 * static_cast<double>(values.size()) - 1e-9));
  return values[std::min(rank, values.size() - 1)];
}

/// The one-minute load average of the machine.
double load_average() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0}) {
    const int x = static_cast<int>((a >> shift) & 0xFF), y = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(x - y) > kTolerance) return false;
  }
  return true;
}

/// A small patch of one window, read back as fast as the X server answers.
class PatchReader {
 public:
  explicit PatchReader(const std::string& display)
      : c_(xcb_connect(display.c_str(), nullptr), &xcb_disconnect) {}

  /// The average colour of the kPatch × kPatch pixels around (x, y) of `window`.
  std::optional<std::uint32_t> colour(xcb_window_t window, int x, int y) {
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(
            c_.get(),
            xcb_get_image(c_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window,
                          static_cast<std::int16_t>(x - kPatch / 2),
                          static_cast<std::int16_t>(y - kPatch / 2), kPatch, kPatch, ~0U),
            nullptr),
        &std::free);
    if (!image) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
    const auto count = static_cast<std::size_t>(xcb_get_image_data_length(image.get())) / 4;
    if (count == 0) return std::nullopt;
    std::uint32_t sum[3] = {0, 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
      for (int c = 0; c < 3; ++c) sum[c] += (data[i] >> (16 - 8 * c)) & 0xFF;
    }
    const auto n = static_cast<std::uint32_t>(count);
    return (sum[0] / n) << 16 | (sum[1] / n) << 8 | sum[2] / n;
  }

 private:
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c_;
};

/// A loopback relay between the program and the host that notes when bytes from the host
/// reach the program: the instant a change's Video message arrives, without looking into
/// the sealed messages. On a still screen the first large read after a change is its
/// picture; the host's Stats are far smaller.
class ArrivalRelay {
 public:
  explicit ArrivalRelay(std::uint16_t host_port) : host_port_(host_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("relay listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ArrivalRelay(const ArrivalRelay&) = delete;
  ArrivalRelay& operator=(const ArrivalRelay&) = delete;
  ~ArrivalRelay() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  /// When the first read of at least kPictureBytes from the host came after `since`.
  std::optional<Clock::time_point> picture_after(Clock::time_point since) {
    const std::lock_guard lock(mutex_);
    auto it = std::partition_point(reads_.begin(), reads_.end(),
                                   [&](const auto& read) { return read.first <= since; });
    for (; it != reads_.end(); ++it) {
      if (it->second >= kPictureBytes) return it->first;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kPictureBytes = 400;

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // One connection at a time, both directions in one poll loop.
  void run() {
    pollfd wait{listener_, POLLIN, 0};
    while (!stop_.load()) {
      if (::poll(&wait, 1, 50) != 1) continue;
      const int app = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (app < 0) continue;
      const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(host_port_);
      if (host >= 0 &&
          ::connect(host, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const int one = 1;
        ::setsockopt(app, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(host, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        carry(app, host);
      }
      if (host >= 0) ::close(host);
      ::close(app);
    }
  }

  void carry(int app, int host) {
    std::vector<std::uint8_t> buffer(1 << 20);
    pollfd ends[2] = {{app, POLLIN, 0}, {host, POLLIN, 0}};
    while (!stop_.load()) {
      if (::poll(ends, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(ends[i].fd, buffer.data(), buffer.size());
        if (got <= 0) return;
        if (i == 1) {
          const std::lock_guard lock(mutex_);
          reads_.emplace_back(Clock::now(), static_cast<std::size_t>(got));
        }
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t n =
              ::write(ends[1 - i].fd, buffer.data() + sent, static_cast<std::size_t>(got - sent));
          if (n <= 0) return;
          sent += n;
        }
      }
    }
  }

  std::uint16_t host_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::size_t>> reads_;  // guarded by mutex_
  std::thread thread_;
};

/// The host, the program connected to it, and where the square shows in its viewer.
class Stage {
 public:
  Stage() {
    static std::once_flag logging;
    std::call_once(logging, [] {
      ::setenv("OV_LOG", "warn", 0);  // the host's per-session lines would bury the figures
      log::init(log::Console::Stderr);
    });
    host_screen_.use();  // the host run captures DISPLAY
    if (!show_desktop(host_screen_.display(), kHostWidth, kHostHeight)) {
      throw std::runtime_error("the host's screen cannot be reached");
    }
    host_.emplace(runtime_);
    relay_.emplace(host_->listen_port());
    // The host's encoder makes a key frame every 30 pictures, and the program shows nothing
    // new after a picture it judged late until the next key frame: a stream that never
    // stands still keeps that wait short (see the note on a still screen in the report).
    animation_.emplace(host_screen_.display(), kHostHeight);
    tap_.emplace(*host_->state()->capture_hub(),
                 [this](const host::SharedCaptureFrame& picture, Clock::time_point now) {
                   look_at_capture(picture, now);
                 });
    app_.emplace(OV_OVALINK_PATH, std::vector<std::string>{}, app_env());
    find_square();
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() {
    app_.reset();  // ends the program (by its pid) before the host goes
    tap_.reset();
    // The host's capture thread outlives the run and lets go of the screen at its next
    // pass once no stream is subscribed: waiting for that keeps the end quiet.
    auto& hub = *host_->state()->capture_hub();
    for (const auto limit = Clock::now() + 3s; Clock::now() < limit;) {
      {
        const std::lock_guard lock(hub.lock);
        if (hub.subscribers.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    host_.reset();
  }

  const std::string& host_display() const { return host_screen_.display(); }
  const testsupport::Child& app() const { return *app_; }
  ArrivalRelay& relay() { return *relay_; }

  /// Reads what the program wrote, so that it never blocks on a full pipe.
  void drain() { (void)app_->wait_for("\x01", 1ms); }

  /// The viewer's colour where the square shows.
  std::optional<std::uint32_t> viewer_colour() {
    return reader_.colour(viewer_, square_x_, square_y_);
  }

  /// Notes a change about to be painted in `colour`; the tap then looks for it.
  void expect(std::uint32_t colour) {
    const std::lock_guard lock(mutex_);
    expected_ = colour;
    captured_at_.reset();
  }
  std::optional<Clock::time_point> captured_at() {
    const std::lock_guard lock(mutex_);
    return captured_at_;
  }

 private:
  testsupport::Env app_env() const {
    auto env = desktop::testing::program_environment(app_screen_.display(), dir_.path(),
                                                     dir_.path() / "local");
    env["OVALINK_AUTO_CONNECT"] = "1";
    env["OVALINK_DEVICE"] = std::to_string(host_->device_id());
    env["OVALINK_ADDR"] = "127.0.0.1:" + std::to_string(relay_->port());
    env["OVALINK_PASSWORD"] = host_->access_code();
    env["OV_LOG"] = "info";
    return env;
  }

  void look_at_capture(const host::SharedCaptureFrame& picture, Clock::time_point now) {
    if (picture.width != kHostWidth || picture.height != kHostHeight) return;
    const std::size_t at =
        (std::size_t{kSquareY + kSquare / 2} * kHostWidth + kSquareX + kSquare / 2) * 4;
    const std::uint8_t* p = picture.pixels->data() + at;
    const std::uint32_t rgb = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    const std::lock_guard lock(mutex_);
    if (expected_ && !captured_at_ && rgb == *expected_) captured_at_ = now;
  }

  /// Waits for the viewer to show the stream, paints the square in the finder colour and
  /// takes the middle of where it shows as the place to look.
  void find_square() {
    desktop::testing::XWindows x(app_screen_.display());
    XPainter painter(host_screen_.display());
    painter.fill(kSquareX, kSquareY, kSquare, kSquare, kFinderColour);
    const auto deadline = Clock::now() + kAppStartLimit;
    while (Clock::now() < deadline) {
      drain();
      if (!app_->running()) break;
      if (auto viewer = x.find("viewer")) {
        if (auto shot = x.picture(*viewer); shot && centre_of_square(*shot)) {
          viewer_ = *viewer;
          std::fprintf(stderr, "host screen %s, program screen %s, square seen at (%d, %d)\n",
                       host_screen_.display().c_str(), app_screen_.display().c_str(), square_x_,
                       square_y_);
          return;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the viewer never showed the host's screen:\n" + app_->err());
  }

  bool centre_of_square(const desktop::testing::XPicture& shot) {
    int left = shot.width, right = -1, top = shot.height, bottom = -1;
    for (int y = 0; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        if (!near(shot.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) +
                              static_cast<std::size_t>(x)],
                  kFinderColour)) {
          continue;
        }
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    if (right - left < 4 * kPatch || bottom - top < 4 * kPatch) return false;
    square_x_ = (left + right) / 2;
    square_y_ = (top + bottom) / 2;
    return true;
  }

  testing::Xvfb host_screen_{kHostWidth, kHostHeight};
  testing::Xvfb app_screen_{kAppWidth, kAppHeight};
  testsupport::TempDir dir_;
  rt::Runtime runtime_;
  std::optional<testsupport::HostUnderTest> host_;
  std::optional<ArrivalRelay> relay_;
  std::optional<TaskBarAnimation> animation_;
  std::optional<CaptureTap> tap_;
  std::optional<testsupport::Child> app_;
  PatchReader reader_{app_screen_.display()};
  xcb_window_t viewer_ = 0;
  int square_x_ = 0;
  int square_y_ = 0;

  std::mutex mutex_;
  std::optional<std::uint32_t> expected_;         // guarded by mutex_
  std::optional<Clock::time_point> captured_at_;  // guarded by mutex_
};

/// A stage; none, with the reason given to `state`, when it cannot be set up (the processes
/// it started are ended by then).
std::unique_ptr<Stage> make_stage(benchmark::State& state) {
  try {
    return std::make_unique<Stage>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

/// 200 changes, each a random 40 to 110 ms after the previous one was seen (or given up),
/// while the task bar animation keeps the stream running at its 30 pictures a second.
void BM_ViewerGlassToGlass(benchmark::State& state) {
  for (auto _ : state) {
    const double load_before = load_average();
    const auto made = make_stage(state);
    if (!made) break;
    Stage& stage = *made;
    XPainter painter(stage.host_display());
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> pause_ms(40, 110);
    std::vector<double> total, captured, arrived, after_arrival;
    int lost = 0;
    for (int k = 0; k < kChanges; ++k) {
      const auto pause_until = Clock::now() + std::chrono::milliseconds(pause_ms(gen));
      while (Clock::now() < pause_until) stage.drain();
      const std::uint32_t colour = kColours[k % std::size(kColours)];
      stage.expect(colour);
      const auto t0 = Clock::now();
      painter.fill(kSquareX, kSquareY, kSquare, kSquare, colour);
      std::optional<Clock::time_point> t1;
      while (Clock::now() - t0 < kGiveUp) {
        if (auto seen = stage.viewer_colour(); seen && near(*seen, colour)) {
          t1 = Clock::now();
          break;
        }
        std::this_thread::sleep_for(kLookEvery);
      }
      if (!t1) {
        if (++lost > kChanges / 10) {
          state.SkipWithError("the viewer stopped showing the changes");
          break;
        }
        continue;
      }
      total.push_back(ms(*t1 - t0));
      if (auto at = stage.captured_at()) captured.push_back(ms(*at - t0));
      if (auto at = stage.relay().picture_after(t0); at && *at <= *t1) {
        arrived.push_back(ms(*at - t0));
        after_arrival.push_back(ms(*t1 - *at));
      }
    }
    state.counters["p50_ms"] = percentile(total, 50);
    state.counters["p95_ms"] = percentile(total, 95);
    state.counters["max_ms"] = total.empty() ? 0 : *std::max_element(total.begin(), total.end());
    state.counters["capture_p50_ms"] = percentile(captured, 50);
    state.counters["capture_p95_ms"] = percentile(captured, 95);
    state.counters["arrival_p50_ms"] = percentile(arrived, 50);
    state.counters["arrival_p95_ms"] = percentile(arrived, 95);
    state.counters["app_p50_ms"] = percentile(after_arrival, 50);
    state.counters["app_p95_ms"] = percentile(after_arrival, 95);
    state.counters["lost"] = lost;
    // Whether the page's binary channel existed when the session connected (a launch from
    // the environment connects before the page has registered it; the pump takes it later).
    stage.drain();
    state.counters["channel_at_connect"] =
        (stage.app().err() + stage.app().out()).find("channel=bin") != std::string::npos;
    state.counters["load1_before"] = load_before;
    state.counters["load1_after"] = load_average();
  }
}
BENCHMARK(BM_ViewerGlassToGlass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Pictures of the benchmark desktop that differ everywhere from one to the next: the text
/// scrolls, the second window moves and every pixel's low bits change.
std::vector<std::vector<std::uint8_t>> changing_desktops(int count) {
  std::vector<std::vector<std::uint8_t>> out;
  DesktopPicture picture(kHostWidth, kHostHeight);
  for (int k = 0; k < count; ++k) {
    picture.render(static_cast<unsigned>(k) * 24, kHostWidth / 2 - static_cast<unsigned>(k) * 40,
                   kHostHeight / 4 + static_cast<unsigned>(k) * 12);
    auto bgra = picture.bgra();
    const auto tint = static_cast<std::uint8_t>(1 + (k % 7) * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      for (std::size_t c = 0; c < 3; ++c) bgra[i + c] ^= tint;
    }
    out.push_back(std::move(bgra));
  }
  return out;
}

/// The host's whole screen changes 30 times a second; the program's processor time (its
/// own and its WebKit processes') per second of wall time over 10 s, and how often the
/// viewer's picture was seen to change meanwhile.
void BM_ViewerBusyStreamCpu(benchmark::State& state) {
  const auto desktops = changing_desktops(8);
  for (auto _ : state) {
    const double load_before = load_average();
    const auto made = make_stage(state);
    if (!made) break;
    Stage& stage = *made;
    std::atomic<bool> stop{false};
    std::atomic<int> painted{0};
    std::thread mover([&] {
      XPainter painter(stage.host_display());
      auto next = Clock::now();
      for (std::size_t k = 0; !stop.load(); ++k) {
        painter.put_bgra(desktops[k % desktops.size()], kHostWidth, kHostHeight);
        painted.fetch_add(1);
        next += std::chrono::microseconds(1'000'000 / kBusyFps);
        std::this_thread::sleep_until(next);
        if (Clock::now() > next + 100ms) next = Clock::now();  // behind: no catch-up burst
      }
    });
    std::this_thread::sleep_for(1s);  // the stream is into its rhythm
    const pid_t pid = stage.app().pid();
    const int painted_before = painted.load();
    const double cpu_before = testsupport::process_tree_cpu_seconds(pid);
    const auto start = Clock::now();
    int shown = 0;
    std::optional<std::uint32_t> last;
    while (Clock::now() - start < kBusyWindow) {
      if (auto seen = stage.viewer_colour(); seen && seen != last) {
        ++shown;
        last = seen;
      }
      stage.drain();
      std::this_thread::sleep_for(2ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = testsupport::process_tree_cpu_seconds(pid) - cpu_before;
    const int painted_during = painted.load() - painted_before;
    stop.store(true);
    mover.join();
    state.counters["cpu_per_s"] = cpu / wall;
    state.counters["host_changes_per_s"] = painted_during / wall;
    state.counters["viewer_changes_per_s"] = shown / wall;
    state.counters["load1_before"] = load_before;
    state.counters["load1_after"] = load_average();
  }
}
BENCHMARK(BM_ViewerBusyStreamCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ov::bench::viewer_glass
