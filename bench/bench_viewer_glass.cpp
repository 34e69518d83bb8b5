// The desktop application's viewer against the console controller: glass to glass, the
// processor time of a busy stream, the last picture of a burst on a still screen, and the
// memory the program and its WebKit processes hold.
//
// A real host run in this process streams a private 1920×1080 Xvfb; the real `ovalink`
// program, on an Xvfb of its own, connects to it from its launch variables (30 pictures/s,
// its default quality tier) and shows the stream in its viewer window. A change is a square
// of the host's screen painted a new colour; it counts as seen when a few pixels of the
// viewer window, read back with GetImage as fast as is reasonable, show that colour: what a
// user would see. Every instant is on the steady clock, which this process shares with the
// program.
//
// The split of a change: a tap on the host's capture hub notes when the host captured it, a
// relay between the program and the host when its picture arrived, and the program's timing
// hook (OVALINK_FRAME_TIMES) times the picture the change was seen in: its decoding, its wait
// for a slot, the JPEG, the hand-over to the page, the page's decoding and drawing; what is
// left until the window shows it is WebKit's rendering and the X server's.
//
// The console controller's figure comes from the same host in the same run, just before the
// program starts: an in-process controller that decodes the stream and looks at its pictures.
//
// OV_BENCH_OVALINK names another build of the program to measure (the same benchmark over
// the tree before a change; one without the timing hook gives every figure but the split).
// Every figure comes with the machine's load average: other work on the machine shows in
// them.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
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
#include "bench/arrival_relay.h"
#include "bench/capture_tap.h"
#include "bench/console_glass.h"
#include "bench/desktop_picture.h"
#include "bench/frame_times.h"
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
constexpr HostSquare kSquare{864, 444, 192, kHostWidth, kHostHeight};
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
// The bursts: this many trials of kBurstChanges changes kBurstGap apart on a still screen.
constexpr int kBurstTrials = 50;
constexpr int kBurstChanges = 4;
constexpr auto kBurstGap = 8ms;
// A still screen between bursts: the host has sent the last picture long before.
constexpr auto kBurstQuiet = 300ms;
// The idle program settles this long after its main window is drawn (its hidden pages load).
constexpr auto kIdleSettle = 8s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(
      std::max(0.0, p / 100.0 * static_cast<double>(values.size()) - 1e-9));
  return values[std::min(rank, values.size() - 1)];
}

double largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

/// The one-minute load average of the machine.
double load_average() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

/// The program measured: OV_BENCH_OVALINK, or the one built with this benchmark.
std::string program_path() {
  const char* other = std::getenv("OV_BENCH_OVALINK");
  return other != nullptr && *other != '\0' ? other : OV_OVALINK_PATH;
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

/// What the stage sets up.
struct StageOptions {
  /// A small animation keeps the host's stream running at its 30 pictures a second.
  bool animate = true;
  /// The program connects to the host by itself once started.
  bool connect = true;
};

/// The host, the program (once started) and where the square shows in its viewer.
class Stage {
 public:
  explicit Stage(StageOptions options) : options_(options) {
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
    // The host's encoder makes a key frame every 30 pictures: a stream that never stands
    // still keeps a viewer's wait for one short.
    if (options_.animate) animation_.emplace(host_screen_.display(), kHostHeight);
    tap_.emplace(*host_->state()->capture_hub(),
                 [this](const host::SharedCaptureFrame& picture, Clock::time_point now) {
                   look_at_capture(picture, now);
                 });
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

  /// The console controller's glass to glass over this host, in milliseconds.
  std::vector<double> console_series(int changes) {
    std::string error;
    auto seen =
        console_glass_series(runtime_, host_->endpoint(), host_->access_code(), host_->device_id(),
                             host_screen_.display(), kSquare, kColours, changes, error);
    if (!error.empty()) throw std::runtime_error("console controller: " + error);
    return seen;
  }

  /// Starts the program. Connected, it returns once the viewer shows the host's square;
  /// otherwise once its main window is drawn. Throws when that does not happen in time.
  void start_app() {
    app_.emplace(program_path(), std::vector<std::string>{}, app_env());
    if (options_.connect) {
      find_square();
    } else {
      wait_for_main_window();
    }
  }

  const std::string& host_display() const { return host_screen_.display(); }
  const testsupport::Child& app() const { return *app_; }
  ArrivalRelay& relay() { return *relay_; }
  /// The program's timing hook so far.
  std::vector<FrameTimes> frame_times() const { return read_frame_times(times_path()); }

  /// Reads what the program wrote, so that it never blocks on a full pipe.
  void drain() { (void)app_->wait_for("\x01", 1ms); }

  /// The viewer's colour where the square shows.
  std::optional<std::uint32_t> viewer_colour() {
    return reader_.colour(viewer_, square_x_, square_y_);
  }

  /// When the viewer first shows `colour` after `since`, looking until kGiveUp has passed.
  std::optional<Clock::time_point> seen(std::uint32_t colour, Clock::time_point since) {
    while (Clock::now() - since < kGiveUp) {
      if (auto shown = viewer_colour(); shown && near(*shown, colour)) return Clock::now();
      std::this_thread::sleep_for(kLookEvery);
    }
    return std::nullopt;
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
  std::string times_path() const { return (dir_.path() / "frame-times").string(); }

  testsupport::Env app_env() const {
    auto env = desktop::testing::program_environment(app_screen_.display(), dir_.path(),
                                                     dir_.path() / "local");
    if (options_.connect) {
      env["OVALINK_AUTO_CONNECT"] = "1";
      env["OVALINK_DEVICE"] = std::to_string(host_->device_id());
      env["OVALINK_ADDR"] = "127.0.0.1:" + std::to_string(relay_->port());
      env["OVALINK_PASSWORD"] = host_->access_code();
    }
    env["OVALINK_FRAME_TIMES"] = times_path();
    env["OV_LOG"] = "info";
    return env;
  }

  void look_at_capture(const host::SharedCaptureFrame& picture, Clock::time_point now) {
    if (picture.width != kHostWidth || picture.height != kHostHeight) return;
    const std::size_t at =
        (std::size_t{kSquare.y + kSquare.side / 2u} * kHostWidth + kSquare.x + kSquare.side / 2u) *
        4;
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
    painter.fill(kSquare.x, kSquare.y, kSquare.side, kSquare.side, kFinderColour);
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

  void wait_for_main_window() {
    desktop::testing::XWindows x(app_screen_.display());
    const auto deadline = Clock::now() + kAppStartLimit;
    while (Clock::now() < deadline) {
      drain();
      if (!app_->running()) break;
      if (auto main = x.find("main")) {
        if (auto shot = x.picture(*main); shot && shot->colours() > 8) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the main window was never drawn:\n" + app_->err());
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

  StageOptions options_;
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

/// A stage whose program runs; none, with the reason given to `state`, when it cannot be set
/// up (the processes it started are ended by then). `before_app` runs between the host's
/// start and the program's.
std::unique_ptr<Stage> make_stage(benchmark::State& state, StageOptions options,
                                  const std::function<void(Stage&)>& before_app = {}) {
  try {
    auto stage = std::make_unique<Stage>(options);
    if (before_app) before_app(*stage);
    stage->start_app();
    return stage;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

/// The program and its WebKit processes' memory now: in MiB, the total proportional set size
/// under "<prefix>pss_mib", and the share of each kind of process.
void count_memory(benchmark::State& state, pid_t program, const std::string& prefix) {
  std::map<std::string, double> by_kind;
  double total = 0;
  int processes = 0;
  for (const auto& [pid, entry] : testsupport::process_tree(program)) {
    const double mib = static_cast<double>(testsupport::process_pss_bytes(pid)) / (1 << 20);
    const std::string kind = entry.name.starts_with("WebKitWebProces") ? "web"
                             : entry.name.starts_with("WebKitNetwork") ? "network"
                             : pid == program                          ? "program"
                                                                       : "other";
    by_kind[kind] += mib;
    total += mib;
    ++processes;
  }
  state.counters[prefix + "pss_mib"] = total;
  state.counters[prefix + "processes"] = processes;
  for (const auto& [kind, mib] : by_kind) state.counters[prefix + kind + "_mib"] = mib;
}

/// The stages of the pictures the changes were seen in (the program's timing hook).
struct Split {
  std::vector<double> arrival, decode, wait, jpeg, handover, page_decode, draw, to_glass;

  void add(const FrameTimes& f, Clock::time_point changed, Clock::time_point seen) {
    arrival.push_back(ms(f.arrived - changed));
    decode.push_back(ms(f.decoded - f.arrived));
    wait.push_back(ms(f.taken - f.decoded));
    jpeg.push_back(ms(f.encoded - f.taken));
    handover.push_back(ms(f.got - f.encoded));
    page_decode.push_back(ms(f.page_decoded - f.got));
    draw.push_back(ms(f.painted - f.page_decoded));
    to_glass.push_back(ms(seen - f.painted));
  }

  void count(benchmark::State& state) const {
    const std::pair<const char*, const std::vector<double>*> stages[] = {
        {"arrival", &arrival}, {"decode", &decode},     {"wait", &wait},
        {"jpeg", &jpeg},       {"handover", &handover}, {"page_decode", &page_decode},
        {"draw", &draw},       {"to_glass", &to_glass}};
    state.counters["split_n"] = static_cast<double>(arrival.size());
    for (const auto& [name, values] : stages) {
      if (values->empty()) continue;
      state.counters[std::string("split_") + name + "_p50"] = percentile(*values, 50);
      state.counters[std::string("split_") + name + "_p95"] = percentile(*values, 95);
    }
  }
};

/// The console controller's 200 changes, then the program's 200, each a random 40 to 110 ms
/// after the previous one was seen (or given up), while the task bar animation keeps the
/// stream running at its 30 pictures a second.
void BM_ViewerGlassToGlass(benchmark::State& state) {
  for (auto _ : state) {
    const double load_before = load_average();
    std::vector<double> console;
    const auto made =
        make_stage(state, {}, [&](Stage& stage) { console = stage.console_series(kChanges); });
    if (!made) break;
    Stage& stage = *made;
    XPainter painter(stage.host_display());
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> pause_ms(40, 110);
    std::vector<double> total, captured, arrived, after_arrival;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> changes;
    int lost = 0;
    for (int k = 0; k < kChanges; ++k) {
      const auto pause_until = Clock::now() + std::chrono::milliseconds(pause_ms(gen));
      while (Clock::now() < pause_until) stage.drain();
      const std::uint32_t colour = kColours[k % std::size(kColours)];
      stage.expect(colour);
      const auto t0 = Clock::now();
      painter.fill(kSquare.x, kSquare.y, kSquare.side, kSquare.side, colour);
      const auto t1 = stage.seen(colour, t0);
      if (!t1) {
        if (++lost > kChanges / 2) {
          state.SkipWithError("the viewer stopped showing the changes");
          break;
        }
        continue;
      }
      total.push_back(ms(*t1 - t0));
      changes.emplace_back(t0, *t1);
      if (auto at = stage.captured_at()) captured.push_back(ms(*at - t0));
      if (auto at = stage.relay().picture_after(t0); at && *at <= *t1) {
        arrived.push_back(ms(*at - t0));
        after_arrival.push_back(ms(*t1 - *at));
      }
    }
    Split split;
    const auto frames = stage.frame_times();
    for (const auto& [changed, seen] : changes) {
      if (auto frame = picture_seen_at(frames, changed, seen)) split.add(*frame, changed, seen);
    }
    state.counters["p50_ms"] = percentile(total, 50);
    state.counters["p95_ms"] = percentile(total, 95);
    state.counters["max_ms"] = largest(total);
    state.counters["console_p50_ms"] = percentile(console, 50);
    state.counters["console_p95_ms"] = percentile(console, 95);
    state.counters["console_seen"] = static_cast<double>(console.size());
    if (!console.empty()) {
      state.counters["vs_console_p50"] = percentile(total, 50) / percentile(console, 50);
    }
    state.counters["capture_p50_ms"] = percentile(captured, 50);
    state.counters["arrival_p50_ms"] = percentile(arrived, 50);
    state.counters["arrival_p95_ms"] = percentile(arrived, 95);
    state.counters["app_p50_ms"] = percentile(after_arrival, 50);
    state.counters["app_p95_ms"] = percentile(after_arrival, 95);
    state.counters["lost"] = lost;
    split.count(state);
    state.counters["load1_before"] = load_before;
    state.counters["load1_after"] = load_average();
  }
}
BENCHMARK(BM_ViewerGlassToGlass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// On a still screen, bursts of changes a few milliseconds apart: whether the viewer ends
/// on the last one, and how long after its picture arrived (the relay) and after the
/// change it shows it. The host sends nothing once its screen is still, so a last picture
/// the program dropped would never show.
void BM_ViewerBurstLastPicture(benchmark::State& state) {
  for (auto _ : state) {
    const double load_before = load_average();
    const auto made = make_stage(state, {.animate = false, .connect = true});
    if (!made) break;
    Stage& stage = *made;
    XPainter painter(stage.host_display());
    std::vector<double> after_change, after_arrival;
    int shown = 0;
    for (int trial = 0; trial < kBurstTrials; ++trial) {
      const auto quiet_until = Clock::now() + kBurstQuiet;
      while (Clock::now() < quiet_until) stage.drain();
      std::uint32_t last = 0;
      Clock::time_point last_change;
      for (int k = 0; k < kBurstChanges; ++k) {
        if (k != 0) std::this_thread::sleep_for(kBurstGap);
        last = kColours[static_cast<std::size_t>(trial + k) % std::size(kColours)];
        last_change = Clock::now();
        painter.fill(kSquare.x, kSquare.y, kSquare.side, kSquare.side, last);
      }
      const auto seen = stage.seen(last, last_change);
      if (!seen) continue;
      ++shown;
      after_change.push_back(ms(*seen - last_change));
      if (auto at = stage.relay().picture_before(*seen); at && *at >= last_change) {
        after_arrival.push_back(ms(*seen - *at));
      }
    }
    state.counters["trials"] = kBurstTrials;
    state.counters["last_shown"] = shown;
    state.counters["after_change_p50_ms"] = percentile(after_change, 50);
    state.counters["after_change_max_ms"] = largest(after_change);
    state.counters["after_arrival_p50_ms"] = percentile(after_arrival, 50);
    state.counters["after_arrival_max_ms"] = largest(after_arrival);
    state.counters["load1_before"] = load_before;
    state.counters["load1_after"] = load_average();
  }
}
BENCHMARK(BM_ViewerBurstLastPicture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
/// own and its WebKit processes') per second of wall time over 10 s, how often the viewer's
/// picture was seen to change meanwhile, and the memory they all hold at the end.
void BM_ViewerBusyStreamCpu(benchmark::State& state) {
  const auto desktops = changing_desktops(8);
  for (auto _ : state) {
    const double load_before = load_average();
    const auto made = make_stage(state, {});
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
    count_memory(state, pid, "viewing_");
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

/// The program started as a user starts it, not connected: the memory it and its WebKit
/// processes hold once its main window is drawn and its hidden pages have loaded.
void BM_ViewerIdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    const double load_before = load_average();
    const auto made = make_stage(state, {.animate = false, .connect = false});
    if (!made) break;
    Stage& stage = *made;
    const auto settled = Clock::now() + kIdleSettle;
    while (Clock::now() < settled) stage.drain();
    count_memory(state, stage.app().pid(), "idle_");
    state.counters["load1_before"] = load_before;
    state.counters["load1_after"] = load_average();
  }
}
BENCHMARK(BM_ViewerIdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ov::bench::viewer_glass
