// What a flood of hostile peers costs a host: a real host run (production timers) in this
// process shares a private 320×240 Xvfb where a small square changes every 16 ms; a
// controller watches its stream for a while without the flood and again while 2000 idle,
// 500 header-only and 500 random-byte connections are held open, and another controller
// logs in each time. Printed side by side: pictures decoded, the longest wait between two
// pictures, the login time, and the ratios flooded / calm. tests/e2e/hostile_load_test.cpp
// asserts only what must hold on any machine; the ratios are measured here.
//
// A plain program, run by scripts/bench. Options: --secs N per watch (default 5).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "controller/connect/dial.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "tests/support/host_under_test.h"
#include "tests/support/peer_flood.h"
#include "tests/support/stream_watch.h"
#include "tests/support/xvfb.h"
#include "x_painter.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr ov::testsupport::PeerFlood kFlood{.idle = 2000, .header_only = 500, .random = 500};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Round {
  ov::testsupport::StreamWatch watch;
  Clock::duration login{};
};

/// One watch of `secs` with a login beside it, on a runtime of its own (the host's runtime
/// stays the host's).
bool run_round(const ov::testsupport::HostUnderTest& host, Clock::duration secs, Round& round) {
  ov::rt::Runtime runtime;
  std::string login_error;
  std::thread logging_in([&] {
    ov::rt::Runtime own;
    const auto started = Clock::now();
    auto link = own.block_on(ov::controller::connect_direct(
        host.endpoint(), host.access_code(), host.device_id(), {.answer_wait = 30s}));
    round.login = Clock::now() - started;
    if (!link) login_error = link.error().chain();
  });
  auto watched = runtime.block_on(
      ov::testsupport::watch_stream(host.endpoint(), host.access_code(), host.device_id(), secs));
  logging_in.join();
  if (!watched) {
    std::fprintf(stderr, "bench_hostile_load: stream: %s\n", watched.error().chain().c_str());
    return false;
  }
  if (!login_error.empty()) {
    std::fprintf(stderr, "bench_hostile_load: login: %s\n", login_error.c_str());
    return false;
  }
  round.watch = *watched;
  return true;
}

void print_round(const char* name, const Round& r, Clock::duration secs) {
  std::printf(
      "  %-8s %6llu pictures (%5.1f/s), first after %7.1f ms, longest gap %7.1f ms, "
      "login %7.1f ms\n",
      name, static_cast<unsigned long long>(r.watch.decoded),
      static_cast<double>(r.watch.decoded) / std::chrono::duration<double>(secs).count(),
      r.watch.first ? ms(*r.watch.first) : -1.0, ms(r.watch.longest_gap), ms(r.login));
}

int measure(Clock::duration secs) {
  // The flood's sockets and the host's ends of them are all in this process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < rlim_t{2} * kFlood.total() + 512) {
    std::fprintf(stderr, "bench_hostile_load: needs %d descriptors, the hard limit is %llu\n",
                 2 * kFlood.total() + 512, static_cast<unsigned long long>(files.rlim_cur));
    return 1;
  }
  ov::testing::Xvfb xvfb(320, 240);
  xvfb.use();
  ov::bench::TaskBarAnimation animation(xvfb.display(), 240);
  ov::rt::Runtime host_runtime;
  ov::testsupport::HostSetup setup;
  setup.timing = ov::host::HostTiming{};
  ov::testsupport::HostUnderTest host(host_runtime, setup);

  Round calm;
  if (!run_round(host, secs, calm)) return 1;

  ov::testsupport::Sockets flood;
  const auto opening = Clock::now();
  const int opened = ov::testsupport::open_flood(host.listen_port(), kFlood, flood);
  const auto opened_in = Clock::now() - opening;
  if (opened != kFlood.total()) {
    std::fprintf(stderr, "bench_hostile_load: only %d of %d connections opened\n", opened,
                 kFlood.total());
    return 1;
  }
  Round flooded;
  if (!run_round(host, secs, flooded)) return 1;
  flood.close_all();

  std::printf(
      "bench_hostile_load: 320x240 Xvfb changing every 16 ms, host at 30 fps over "
      "127.0.0.1; %d idle + %d header-only + %d random-byte peers opened in %.0f ms\n",
      kFlood.idle, kFlood.header_only, kFlood.random, ms(opened_in));
  print_round("calm", calm, secs);
  print_round("flooded", flooded, secs);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf(
      "  flooded/calm: pictures %.2f, longest gap %.2f, login %.2f\n",
      ratio(static_cast<double>(flooded.watch.decoded), static_cast<double>(calm.watch.decoded)),
      ratio(ms(flooded.watch.longest_gap), ms(calm.watch.longest_gap)),
      ratio(ms(flooded.login), ms(calm.login)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int secs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--secs") == 0) secs = std::max(1, std::atoi(argv[i + 1]));
  }
  ::setenv("OV_LOG", "error", 0);  // the flood's warnings would bury the figures
  ov::log::init(ov::log::Console::Stderr);
  try {
    return measure(std::chrono::seconds(secs));
  } catch (const std::exception& e) {  // the virtual screen or the host did not start
    std::fprintf(stderr, "bench_hostile_load: %s\n", e.what());
    return 1;
  }
}
