// What a stream costs the real host, and what it keeps afterwards. A private 1920×1080 Xvfb
// shows the synthetic desktop with a large area scrolling every 33 ms; `ovalink host` (this
// build's program, in a process of its own) streams it to `ovalink controller stream-direct`
// at 30 pictures/s, quality tier 1 (5000 kbit/s, unscaled), for 20 s over 127.0.0.1.
//
// Measured:
// - the host's processor time (user + system) over the stream per picture it encoded;
// - the same screen through ffmpeg (x11grab + libx264 ultrafast zerolatency baseline, same
//   rate, bitrate and key interval), run during the same 20 s so that both meet the same load
//   on a shared machine: its processor time per encoded picture, and the ratio of the two
//   (aim: the host at most 0.5× ffmpeg);
// - the host's resident memory idle before the stream and 10 s after it ended (aim: within
//   10 MiB of idle).
//
// A plain program, run by scripts/bench. Options: --seconds S of streaming (default 20),
// --wait S after the stream (default 10), --ovalink PATH for another build of the program (a
// before-and-after comparison). Pin it for steadier figures (`taskset -c 2-5`);
// the processor times stand up to load better than wall times, but note `uptime` with them.
// ffmpeg is not needed by the build or the tests: without it the comparison is skipped with
// a message. Debian's package gives it: `apt-get install --no-install-recommends ffmpeg`.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/ports.h"
#include "tests/support/process_usage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "x_painter.h"

namespace {

using namespace std::chrono_literals;
using ov::testsupport::Child;
using ov::testsupport::Env;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr int kFps = 30;
constexpr int kTierKbps = 5000;  // quality tier 1, which stream-direct asks for
constexpr const char* kDevice = "4242";
constexpr const char* kCode = "Ab3dEf7gHj9k";
constexpr double kAimCpuRatio = 0.5;
constexpr double kAimKeptMiB = 10;
// The host's line when a stream ends: "... 累计编码 N 帧".
constexpr const char* kYieldLine = "累计编码 ";

struct Memory {
  double rss_mib = 0;
  double anon_mib = 0;
  double file_mib = 0;
};

/// The resident sizes of a running process, from /proc/PID/status.
Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const auto read_kib = [&](const char* key, double& into) {
      if (line.rfind(key, 0) == 0)
        into = std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024;
    };
    read_kib("VmRSS:", m.rss_mib);
    read_kib("RssAnon:", m.anon_mib);
    read_kib("RssFile:", m.file_mib);
  }
  return m;
}

/// The last whole number after `key` in `text` (nullopt when `key` is absent).
std::optional<long> last_number_after(const std::string& text, const std::string& key) {
  const auto at = text.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

std::optional<std::string> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

/// `text` split at its blanks.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

/// The ffmpeg pipeline on the same screen at the same rate, bitrate and key interval; it
/// reports its own processor time (-benchmark).
std::unique_ptr<Child> start_ffmpeg(const std::string& ffmpeg, const std::string& display,
                                    int seconds) {
  const std::string rate = std::to_string(kTierKbps) + "k";
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  return std::make_unique<Child>(
      ffmpeg,
      words("-hide_banner -nostdin -benchmark -f x11grab -draw_mouse 0 -framerate " +
            std::to_string(kFps) + " -video_size " + size + " -i " + display + " -t " +
            std::to_string(seconds) +
            " -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -g " +
            std::to_string(kFps) + " -b:v " + rate + " -maxrate " + rate + " -bufsize " + rate +
            " -pix_fmt yuv420p -f h264 -y /dev/null"),
      Env{});
}

struct Figures {
  double cpu_s = 0;
  long pictures = 0;
};

/// What a finished ffmpeg run reported: "frame=N" and "bench: utime=Us stime=Ss".
std::optional<Figures> ffmpeg_figures(Child& run, int seconds) {
  const int code = run.finish(std::chrono::seconds(seconds + 30));
  if (code != 0) {
    std::fprintf(stderr, "bench_host_stream: ffmpeg failed (exit %d):\n%s\n", code,
                 run.err().c_str());
    return std::nullopt;
  }
  const auto seconds_after = [&](const char* key) {
    const auto at = run.err().rfind(key);
    return at == std::string::npos
               ? 0.0
               : std::strtod(run.err().c_str() + at + std::strlen(key), nullptr);
  };
  Figures f;
  f.cpu_s = seconds_after("utime=") + seconds_after("stime=");
  f.pictures = last_number_after(run.err(), "frame=").value_or(0);
  if (f.pictures <= 0 || f.cpu_s <= 0) return std::nullopt;
  return f;
}

struct HostFigures {
  Figures stream;
  Memory idle;
  Memory after;
  std::optional<Figures> ffmpeg;
};

/// Starts the host, notes its idle memory, streams for `seconds` with ffmpeg (when given)
/// running beside the stream, so both see the same screen and the same load on the machine,
/// then notes the host's memory `wait` seconds after the stream ended.
std::optional<HostFigures> measure(const std::string& ovalink,
                                   const std::optional<std::string>& ffmpeg,
                                   const std::string& display, int seconds, int wait) {
  const ov::testsupport::TempDir dir;
  const Env env{{"ProgramData", (dir.path() / "pd").string()},
                {"APPDATA", (dir.path() / "ad").string()},
                {"OV_HOST_IN_SESSION", std::nullopt},
                {"OV_LOG", "info"},
                {"NO_COLOR", "1"},
                {"DISPLAY", display}};
  const std::string port = std::to_string(ov::testsupport::free_tcp_port());
  Child host(ovalink,
             {"host", "--listen-port", port, "--discovery-port",
              std::to_string(ov::testsupport::free_udp_port()), "--device-id", kDevice,
              "--password", kCode},
             env);
  if (!host.wait_for("发现服务监听")) {
    std::fprintf(stderr, "bench_host_stream: the host did not start:\n%s%s\n", host.out().c_str(),
                 host.err().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(3s);  // let start-up settle
  HostFigures f;
  f.idle = memory_of(host.pid());

  const double cpu_before = ov::testsupport::process_tree_cpu_seconds(host.pid());
  Child controller(ovalink,
                   {"controller", "--password", kCode, "stream-direct", "--addr",
                    "127.0.0.1:" + port, "--device", kDevice, "--secs", std::to_string(seconds)},
                   env);
  std::unique_ptr<Child> peer;
  if (ffmpeg) peer = start_ffmpeg(*ffmpeg, display, seconds);
  const int code = controller.finish(std::chrono::seconds(seconds + 30));
  const auto ended = std::chrono::steady_clock::now();
  f.stream.cpu_s = ov::testsupport::process_tree_cpu_seconds(host.pid()) - cpu_before;
  if (peer) f.ffmpeg = ffmpeg_figures(*peer, seconds);
  if (code != 0) {
    std::fprintf(stderr, "bench_host_stream: the controller failed (exit %d):\n%s%s\n", code,
                 controller.out().c_str(), controller.err().c_str());
    return std::nullopt;
  }
  if (!host.wait_for(kYieldLine, 10s)) {
    std::fprintf(stderr, "bench_host_stream: the host did not report the stream's end\n");
    return std::nullopt;
  }
  f.stream.pictures = last_number_after(host.out(), kYieldLine).value_or(0);
  std::this_thread::sleep_until(ended + std::chrono::seconds(wait));
  f.after = memory_of(host.pid());
  host.stop();
  return f;
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

int run(const std::string& ovalink, int seconds, int wait) {
  ov::testing::Xvfb xvfb(kWidth, kHeight);
  if (!ov::bench::show_desktop(xvfb.display(), kWidth, kHeight)) {
    std::fprintf(stderr, "bench_host_stream: the virtual screen cannot be reached\n");
    return 1;
  }
  const ov::bench::ScrollingArea busy(xvfb.display());
  std::printf(
      "bench_host_stream: 1920x1080 Xvfb, a %ux%u area scrolling every %lld ms; %d fps, %d "
      "kbit/s, %d s (load %s)\n",
      ov::bench::ScrollingArea::kW, ov::bench::ScrollingArea::kH,
      static_cast<long long>(ov::bench::ScrollingArea::kEvery.count()), kFps, kTierKbps, seconds,
      load_text().c_str());
  std::fflush(stdout);

  const auto ffmpeg = find_in_path("ffmpeg");
  const auto host = measure(ovalink, ffmpeg, xvfb.display(), seconds, wait);
  if (!host || host->stream.pictures <= 0) return 1;
  const double host_ms = host->stream.cpu_s * 1000 / static_cast<double>(host->stream.pictures);
  std::printf("host:   %ld pictures, %.2f CPU-s, %.2f CPU-ms per picture\n", host->stream.pictures,
              host->stream.cpu_s, host_ms);
  bool ok = true;
  if (!ffmpeg) {
    std::printf(
        "ffmpeg: not found, comparison skipped (Debian: apt-get install --no-install-recommends "
        "ffmpeg)\n");
  } else if (!host->ffmpeg) {
    ok = false;
  } else {
    const double peer_ms = host->ffmpeg->cpu_s * 1000 / static_cast<double>(host->ffmpeg->pictures);
    const double ratio = host_ms / peer_ms;
    std::printf("ffmpeg: %ld pictures, %.2f CPU-s, %.2f CPU-ms per picture\n",
                host->ffmpeg->pictures, host->ffmpeg->cpu_s, peer_ms);
    std::printf("ratio:  host / ffmpeg CPU per picture %.2fx (aim <= %.1fx)\n", ratio,
                kAimCpuRatio);
    ok = ratio <= kAimCpuRatio;
  }
  const double kept = host->after.rss_mib - host->idle.rss_mib;
  std::printf(
      "memory: idle RSS %.1f MiB (anon %.1f, file %.1f); %d s after the stream %.1f MiB (anon "
      "%.1f, file %.1f); kept %.1f MiB (aim <= %.0f)\n",
      host->idle.rss_mib, host->idle.anon_mib, host->idle.file_mib, wait, host->after.rss_mib,
      host->after.anon_mib, host->after.file_mib, kept, kAimKeptMiB);
  ok = ok && kept <= kAimKeptMiB;
  std::printf("(load after %s)\n", load_text().c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, wait = 10;
  std::string ovalink = OV_OVALINK_PATH;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--ovalink") == 0) ovalink = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--wait") == 0) wait = std::max(0, std::atoi(argv[i + 1]));
  }
  try {
    return run(ovalink, seconds, wait);
  } catch (const std::exception& e) {  // the virtual screen or a process did not start
    std::fprintf(stderr, "bench_host_stream: %s\n", e.what());
    return 1;
  }
}
