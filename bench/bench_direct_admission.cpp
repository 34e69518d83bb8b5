// What a patient attacker holds of a host's direct listener: a real host run (production
// timers) in this process, its listener bounded as a host started with the usual soft limit
// of 1024 descriptors is, attacked over loopback from 80 addresses holding 64 silent
// connections each and reopening any that close. Printed: connect-direct from 127.0.0.1
// meanwhile (the real controller library: dial, v2 handshake with the access code), how
// many got in within 3 s and the slowest; connections displaced. tests/ assert what must
// hold on any machine; the figures are here.
//
// A plain program, run by scripts/bench.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "admission/connection_limits.h"
#include "bench/connection_holders.h"
#include "controller/connect/dial.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "tests/support/host_under_test.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// Five connect-direct from 127.0.0.1, one after the other: how many got in within 3 s and
/// the slowest (a failure counts as its wait).
void connects(const ov::testsupport::HostUnderTest& host, const char* what) {
  int ok = 0;
  Clock::duration slowest{};
  for (int i = 0; i < 5; ++i) {
    ov::rt::Runtime own({.worker_threads = 1});
    const auto started = Clock::now();
    auto link = own.block_on(ov::controller::connect_direct(
        host.endpoint(), host.access_code(), host.device_id(), {.answer_wait = 10s}));
    const Clock::duration took = Clock::now() - started;
    if (link && took < 3s) ++ok;
    slowest = std::max(slowest, took);
  }
  std::printf("  %-52s %d of 5 connect-direct within 3 s, slowest %8.1f ms\n", what, ok,
              ms(slowest));
}

int measure() {
  if (!ov::bench::raise_descriptors("bench_direct_admission", 12000)) return 1;
  ov::rt::Runtime runtime({.worker_threads = 4});
  ov::testsupport::HostSetup setup;
  setup.timing = ov::host::HostTiming{};
  // The attacker's connections live in this process too: the host gets the bounds it has
  // with the usual soft limit of 1024 descriptors, not those of the raised limit.
  setup.direct_bounds = ov::admission::connection_bounds(1024, 40);
  ov::testsupport::HostUnderTest host(runtime, setup);
  std::printf(
      "bench_direct_admission: host on 0.0.0.0:%u, %zu places, %zu in a handshake, %zu "
      "a source\n",
      host.listen_port(), setup.direct_bounds->open, setup.direct_bounds->unproven,
      setup.direct_bounds->unproven_per_source);
  connects(host, "calm:");
  {
    ov::bench::Holders silent(host.listen_port(), ov::bench::addresses("127.0.2.", 80), 64, {});
    std::this_thread::sleep_for(2s);
    connects(host, "80 addresses x 64 silent, reopened:");
    std::printf("    (%ld reopened)\n", silent.reopened());
  }
  return 0;
}

}  // namespace

int main() {
  ::setenv("OV_LOG", "error", 0);
  ov::log::init(ov::log::Console::Stderr);
  try {
    return measure();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_direct_admission: %s\n", e.what());
    return 1;
  }
}
