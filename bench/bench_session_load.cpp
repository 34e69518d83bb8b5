// What a controller holding the access code can make a host keep. The real `ovalink host`
// (this build's program, or another with --ovalink, in a process of its own, its output in a
// file) shares a private 1920×1080 Xvfb whose large area scrolls every 33 ms; controllers in
// this process dial it on 127.0.0.1:
// - storm: one session sends StreamStart and StreamStop back to back for --secs seconds, as
//   fast as the link takes them (it never reads). Measured: pairs sent, the host's log lines
//   and bytes over the storm, its processor time per second, its most threads.
//   Aim: at most 200 log lines.
// - idle readers: --sessions sessions (64) each ask for a 30 fps stream and never read. After
//   --hold seconds the host's resident memory, its peak over the hold, and how many sessions
//   got in. Aim: the peak stays under kAimIdleReadersMiB above the idle host.
//
// A plain program, run by scripts/bench. Options: --ovalink PATH, --secs N (storm, default 5),
// --sessions N (default 64), --hold N (default 10), --only storm|readers; OV_BENCH_SHOW_LOG=1
// in the environment prints what the host logged.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/connect/dial.h"
#include "controller/connect/session_link.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "session/session_message.h"
#include "tests/support/logged_process.h"
#include "tests/support/ports.h"
#include "tests/support/process_usage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "x_painter.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ov::session::SessionMessage;
using ov::testsupport::Env;
using ov::testsupport::LoggedProcess;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr std::uint32_t kDevice = 4242;
constexpr const char* kCode = "Ab3dEf7gHj9k";
constexpr std::size_t kAimStormLines = 200;
/// The host's sessions (eight) each with an encoder at 1920×1080 (some 35 MiB), a frame in
/// its mailbox and one being written, and the capture's pictures.
constexpr double kAimIdleReadersMiB = 384;

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

/// `ovalink host` on free loopback ports, its output into `host.log` in `dir`.
std::unique_ptr<LoggedProcess> start_host(const std::string& ovalink,
                                          const ov::testsupport::TempDir& dir,
                                          const std::string& display, std::uint16_t port) {
  const Env env{{"ProgramData", (dir.path() / "pd").string()},
                {"APPDATA", (dir.path() / "ad").string()},
                {"OV_HOST_IN_SESSION", std::nullopt},
                {"OV_LOG", "info"},
                {"NO_COLOR", "1"},
                {"DISPLAY", display}};
  auto host = std::make_unique<LoggedProcess>(
      dir.path() / "host.log",
      std::vector<std::string>{ovalink, "host", "--listen-port", std::to_string(port),
                               "--discovery-port", std::to_string(ov::testsupport::free_udp_port()),
                               "--device-id", std::to_string(kDevice), "--password", kCode},
      env);
  if (!host->wait_log("发现服务监听")) {
    std::fprintf(stderr, "bench_session_load: the host did not start:\n%s\n", host->log().c_str());
    return nullptr;
  }
  return host;
}

asio::ip::tcp::endpoint host_at(std::uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
}

std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---- storm ----------------------------------------------------------------------------

struct StormFigures {
  std::uint64_t pairs = 0;
  std::size_t lines = 0;
  std::size_t bytes = 0;
  double cores = 0;
  std::size_t most_threads = 0;
  std::size_t threads_before = 0;
};

asio::awaitable<std::optional<std::uint64_t>> storm(std::uint16_t port, Clock::duration length) {
  auto link = co_await ov::controller::connect_direct(host_at(port), kCode, kDevice);
  if (!link) {
    std::fprintf(stderr, "bench_session_load: dial: %s\n", link.error().chain().c_str());
    co_return std::nullopt;
  }
  std::uint64_t pairs = 0;
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    if (!co_await ov::controller::send_message(&*link, SessionMessage::StreamStart{30, 1}) ||
        !co_await ov::controller::send_message(&*link, SessionMessage::StreamStop{})) {
      std::fprintf(stderr, "bench_session_load: the host closed the storm's link\n");
      break;
    }
    ++pairs;
  }
  co_return pairs;
}

std::optional<StormFigures> measure_storm(const std::string& ovalink, const std::string& display,
                                          Clock::duration length) {
  const ov::testsupport::TempDir dir;
  const std::uint16_t port = ov::testsupport::free_tcp_port();
  auto host = start_host(ovalink, dir, display, port);
  if (!host) return std::nullopt;
  std::this_thread::sleep_for(2s);  // let start-up settle

  StormFigures f;
  f.threads_before = ov::testsupport::process_threads(host->pid());
  const std::string log_before = host->log();
  const double cpu_before = ov::testsupport::process_tree_cpu_seconds(host->pid());
  std::atomic<bool> storming{true};
  std::thread watch([&] {
    while (storming.load()) {
      f.most_threads = std::max(f.most_threads, ov::testsupport::process_threads(host->pid()));
      std::this_thread::sleep_for(10ms);  // a sampling pace
    }
  });
  ov::rt::Runtime runtime;
  const auto started = Clock::now();
  const auto pairs = runtime.block_on(storm(port, length));
  const auto took = Clock::now() - started;
  storming.store(false);
  watch.join();
  const double cpu = ov::testsupport::process_tree_cpu_seconds(host->pid()) - cpu_before;
  // What the host still logs about the storm once the link is gone.
  std::this_thread::sleep_for(1s);
  const std::string log_after = host->log();
  host->stop();
  if (std::getenv("OV_BENCH_SHOW_LOG")) {
    std::fprintf(stderr, "%s", log_after.substr(log_before.size(), 200000).c_str());
  }
  if (!pairs) return std::nullopt;
  f.pairs = *pairs;
  f.lines = lines_in(log_after) - lines_in(log_before);
  f.bytes = log_after.size() - log_before.size();
  f.cores = cpu / std::chrono::duration<double>(took).count();
  return f;
}

// ---- idle readers ---------------------------------------------------------------------

struct ReaderFigures {
  double idle_mib = 0;
  double held_mib = 0;
  double peak_mib = 0;
  double after_mib = 0;
  std::size_t admitted = 0;
  std::size_t refused = 0;
  std::size_t threads = 0;
};

/// Dials `count` sessions one after the other; each that gets in asks for a stream and is
/// kept, never read. Refusals are counted.
asio::awaitable<void> open_readers(std::uint16_t port, std::size_t count,
                                   std::vector<ov::controller::SessionLink>* links,
                                   std::size_t* refused) {
  for (std::size_t i = 0; i < count; ++i) {
    auto link = co_await ov::controller::connect_direct(host_at(port), kCode, kDevice);
    if (!link) {
      ++*refused;
      continue;
    }
    if (!co_await ov::controller::send_message(&*link, SessionMessage::StreamStart{30, 1})) {
      ++*refused;
      continue;
    }
    links->push_back(std::move(*link));
  }
}

std::optional<ReaderFigures> measure_readers(const std::string& ovalink, const std::string& display,
                                             std::size_t sessions, Clock::duration hold) {
  const ov::testsupport::TempDir dir;
  const std::uint16_t port = ov::testsupport::free_tcp_port();
  auto host = start_host(ovalink, dir, display, port);
  if (!host) return std::nullopt;
  std::this_thread::sleep_for(2s);
  ReaderFigures f;
  f.idle_mib = mib(ov::testsupport::resident_bytes(host->pid()));

  ov::rt::Runtime runtime;
  std::vector<ov::controller::SessionLink> links;
  runtime.block_on(open_readers(port, sessions, &links, &f.refused));
  f.admitted = links.size();
  const auto until = Clock::now() + hold;
  while (Clock::now() < until) {
    f.peak_mib = std::max(f.peak_mib, mib(ov::testsupport::resident_bytes(host->pid())));
    f.threads = std::max(f.threads, ov::testsupport::process_threads(host->pid()));
    std::this_thread::sleep_for(250ms);  // a sampling pace
  }
  f.held_mib = mib(ov::testsupport::resident_bytes(host->pid()));
  f.peak_mib = std::max(f.peak_mib, f.held_mib);
  links.clear();
  std::this_thread::sleep_for(5s);
  f.after_mib = mib(ov::testsupport::resident_bytes(host->pid()));
  host->stop();
  if (std::getenv("OV_BENCH_SHOW_LOG")) std::fprintf(stderr, "%s", host->log().c_str());
  return f;
}

int run(const std::string& ovalink, const std::string& only, Clock::duration storm_length,
        std::size_t sessions, Clock::duration hold) {
  // The readers' sockets and the host's ends of them.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ov::testing::Xvfb xvfb(kWidth, kHeight);
  if (!ov::bench::show_desktop(xvfb.display(), kWidth, kHeight)) {
    std::fprintf(stderr, "bench_session_load: the virtual screen cannot be reached\n");
    return 1;
  }
  const ov::bench::ScrollingArea busy(xvfb.display());
  std::printf("bench_session_load: %s on a 1920x1080 Xvfb scrolling every 33 ms (load %s)\n",
              ovalink.c_str(), load_text().c_str());
  std::fflush(stdout);
  bool ok = true;
  if (only.empty() || only == "storm") {
    const auto f = measure_storm(ovalink, xvfb.display(), storm_length);
    if (!f) return 1;
    const double secs = std::chrono::duration<double>(storm_length).count();
    std::printf(
        "storm:   %llu StreamStart/StreamStop pairs in %.0f s; host log %zu lines, %.1f KiB "
        "(aim <= %zu lines); host %.2f cores; threads %zu before, at most %zu\n",
        static_cast<unsigned long long>(f->pairs), secs, f->lines,
        static_cast<double>(f->bytes) / 1024.0, kAimStormLines, f->cores, f->threads_before,
        f->most_threads);
    ok = ok && f->lines <= kAimStormLines;
  }
  if (only.empty() || only == "readers") {
    const auto f = measure_readers(ovalink, xvfb.display(), sessions, hold);
    if (!f) return 1;
    std::printf(
        "readers: %zu sessions asked, %zu in, %zu refused; host RSS idle %.1f MiB, after %.0f s "
        "%.1f MiB, peak %.1f MiB (+%.1f, aim <= +%.0f), %.1f MiB 5 s after they left; at most "
        "%zu threads\n",
        sessions, f->admitted, f->refused, f->idle_mib, std::chrono::duration<double>(hold).count(),
        f->held_mib, f->peak_mib, f->peak_mib - f->idle_mib, kAimIdleReadersMiB, f->after_mib,
        f->threads);
    ok = ok && f->peak_mib - f->idle_mib <= kAimIdleReadersMiB;
  }
  std::printf("(load after %s)\n", load_text().c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int secs = 5, sessions = 64, hold = 10;
  std::string ovalink = OV_OVALINK_PATH;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--ovalink") == 0) ovalink = argv[i + 1];
    if (std::strcmp(argv[i], "--secs") == 0) secs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--hold") == 0) hold = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  ::setenv("OV_LOG", "error", 0);
  ov::log::init(ov::log::Console::Stderr);
  try {
    return run(ovalink, only, std::chrono::seconds(secs), static_cast<std::size_t>(sessions),
               std::chrono::seconds(hold));
  } catch (const std::exception& e) {  // the virtual screen or the host did not start
    std::fprintf(stderr, "bench_session_load: %s\n", e.what());
    return 1;
  }
}
