// The console roles of the real program as a user meets them, each beside its yardstick and
// run in turn with it, so both see the same load: `ovalink version` start to exit against
// /bin/true; `controller connect-direct` with a saved session token against a bash /dev/tcp
// echo to a plain echo server; and the resident memory of an idle host sharing a private
// Xvfb against the smallest X client idling on the same screen (`xev -root`). Counters give
// the medians (start to exit, and the processor time each run used, which load disturbs
// less) and the ratio of the start-to-exit medians, or of the memories. OV_BENCH_OVALINK
// names another build's program to measure instead of this build's (a before-and-after pair).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/e2e/ovalink_run.h"
#include "tests/support/child_process.h"
#include "tests/support/ports.h"
#include "tests/support/process_usage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
using ov::e2e::roles_env;
using ov::testsupport::Child;
using ov::testsupport::Env;

constexpr const char* kCode = "Ab3dEf7gHj9k";

/// The program measured: OV_BENCH_OVALINK when set, else this build's.
std::string ovalink() {
  const char* other = std::getenv("OV_BENCH_OVALINK");
  return other != nullptr && *other != '\0' ? other : ov::e2e::binary();
}
constexpr const char* kDevice = "4242";

/// One program run to its end: what it is, and its environment changes.
struct Command {
  std::string program;
  std::vector<std::string> args;
  Env env;
};

/// What one run took, in ms: start to exit, and the processor time it used.
struct Took {
  double wall = 0;
  double cpu = 0;
};

double cpu_ms_of_children() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

/// Runs `command` to its end; nullopt (and the benchmark stopped with its error output) when
/// it does not exit with 0.
std::optional<Took> run_once(benchmark::State& state, const Command& command) {
  const double cpu_before = cpu_ms_of_children();
  const auto start = Clock::now();
  Child child(command.program, command.args, command.env);
  const int code = child.finish();  // reaped: its processor time counts from here
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (code == 0) return Took{wall, cpu_ms_of_children() - cpu_before};
  state.SkipWithError((command.program + " failed: " + child.err()).c_str());
  return std::nullopt;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

/// Runs `measured` and `yardstick` in turn once per iteration, so that both see the same
/// load; the iteration time is the measured run's. Counters: the medians of both (ms, start
/// to exit, and processor time) and the ratio of the start-to-exit medians.
void time_beside(benchmark::State& state, const Command& measured, const Command& yardstick) {
  std::vector<Took> ours;
  std::vector<Took> theirs;
  for (auto _ : state) {
    const auto mine = run_once(state, measured);
    const auto other = run_once(state, yardstick);
    if (!mine || !other) return;
    state.SetIterationTime(mine->wall / 1000.0);
    ours.push_back(*mine);
    theirs.push_back(*other);
  }
  const auto medians = [](const std::vector<Took>& runs) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (const Took& run : runs) {
      wall.push_back(run.wall);
      cpu.push_back(run.cpu);
    }
    return Took{median(wall), median(cpu)};
  };
  const Took mine = medians(ours);
  const Took other = medians(theirs);
  state.counters["median_ms"] = mine.wall;
  state.counters["cpu_ms"] = mine.cpu;
  state.counters["yardstick_ms"] = other.wall;
  state.counters["yardstick_cpu_ms"] = other.cpu;
  state.counters["ratio"] = mine.wall / other.wall;
}

void BM_VersionBesideBinTrue(benchmark::State& state) {
  time_beside(state, {ovalink(), {"version"}, {}}, {"/bin/true", {}, {}});
}

/// A host on loopback with a known device and code, sharing a private Xvfb.
struct IdleHost {
  ov::testsupport::TempDir dir;
  ov::testing::Xvfb screen{1920, 1080};
  std::uint16_t port = ov::testsupport::free_tcp_port();
  std::unique_ptr<Child> host;

  IdleHost() {
    Env env = roles_env(dir.path());
    env["DISPLAY"] = screen.display();
    host = std::make_unique<Child>(
        ovalink(),
        std::vector<std::string>{"host", "--device-id", kDevice, "--password", kCode,
                                 "--listen-port", std::to_string(port), "--discovery-port",
                                 std::to_string(ov::testsupport::free_udp_port())},
        env);
    if (!host->wait_for("发现服务监听")) host.reset();
  }
  ~IdleHost() {
    if (host) host->stop();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

/// An idle host, or nullptr with the benchmark skipped and the reason given (no Xvfb here,
/// or the host did not start).
std::unique_ptr<IdleHost> start_idle_host(benchmark::State& state) {
  std::unique_ptr<IdleHost> idle;
  try {
    idle = std::make_unique<IdleHost>();
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("no private X screen (Xvfb): ") + e.what()).c_str());
    return nullptr;
  }
  if (!idle->host) {
    state.SkipWithError("the host did not start");
    return nullptr;
  }
  return idle;
}

/// Echoes every connection on a loopback port, one at a time, until dropped.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      throw std::system_error(errno, std::generic_category(), "echo server");
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char buffer[256];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

void BM_ConnectDirectSavedToken(benchmark::State& state) {
  const auto host = start_idle_host(state);
  if (!host) return;
  const Env env = roles_env(host->dir.path());
  const std::vector<std::string> connect = {"controller", "connect-direct", "--addr",
                                            host->addr(), "--device",       kDevice};
  // The first connection logs in with the access code and saves the session token.
  std::vector<std::string> login = {"controller", "--password", kCode};
  login.insert(login.end(), connect.begin() + 1, connect.end());
  Child first(ovalink(), login, env);
  if (first.finish() != 0) {
    state.SkipWithError(("the first connection failed: " + first.err()).c_str());
    return;
  }
  EchoServer echo;
  const Command bash = {"/bin/bash",
                        {"-c", "exec 3<>/dev/tcp/127.0.0.1/$0; echo hello >&3; read -r reply <&3",
                         std::to_string(echo.port())},
                        {}};
  time_beside(state, {ovalink(), connect, env}, bash);
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

/// The host's resident memory beside the smallest X client idling on the same screen
/// (`xev -root`), both read once settled. Counters in MiB, and their ratio.
void BM_IdleHostRss(benchmark::State& state) {
  for (auto _ : state) {
    const auto host = start_idle_host(state);
    if (!host) return;
    Child yardstick("/usr/bin/xev", {"-root"}, {{"DISPLAY", host->screen.display()}});
    // Settled: their start-up work done, their threads waiting.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double ours = mib(ov::testsupport::resident_bytes(host->host->pid()));
    const double theirs = mib(ov::testsupport::resident_bytes(yardstick.pid()));
    if (theirs == 0) {
      state.SkipWithError(("xev did not stay: " + yardstick.err()).c_str());
      return;
    }
    state.counters["rss_MiB"] = ours;
    state.counters["yardstick_rss_MiB"] = theirs;
    state.counters["ratio"] = ours / theirs;
    yardstick.stop();
  }
}

BENCHMARK(BM_VersionBesideBinTrue)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectDirectSavedToken)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleHostRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
