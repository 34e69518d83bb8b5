// 200 controllers connect to one host at once: all authenticate, and once they have left
// the host holds no session and its heap is back at the idle level. The figures are
// printed (and recorded as test properties) for the issue notes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/task.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/host_under_test.h"
#include "tests/support/process_usage.h"

namespace ov::e2e {
namespace {

using testsupport::heap_in_use;
using testsupport::HostSetup;
using testsupport::HostUnderTest;

constexpr int kControllers = 200;
constexpr std::uint32_t kFirstDirectId = 0x80000001;
/// What the first round may leave: pools that the runtime and the allocator keep for reuse.
constexpr std::size_t kPoolAllowance = 2 * 1024 * 1024;
/// What a further round may add: its 200 granted token digests (they live seven days) and
/// slack. A leak of even 1 KiB per session exceeds it.
constexpr std::size_t kHeapAllowance = 160 * 1024;

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

asio::awaitable<Result<controller::SessionLink>> dial_and_echo(asio::ip::tcp::endpoint at,
                                                               std::string code,
                                                               std::uint32_t device_id, int n) {
  auto link = co_await dial(at, std::move(code), device_id);
  if (!link) co_return link;
  const std::string text = "load " + std::to_string(n);
  auto echoed = co_await echo(&*link, text);
  if (!echoed) co_return std::unexpected(echoed.error());
  if (*echoed != host_echo(device_id, text)) co_return std::unexpected(Error("wrong echo"));
  co_return link;
}

struct LoadOutcome {
  int authenticated = 0;
  std::vector<std::string> failures;
  std::size_t peak_heap = 0;
  std::size_t peak_rss = 0;
};

/// Starts every controller at once, keeps all links until the last one authenticated,
/// measures, then lets them all go.
asio::awaitable<LoadOutcome> connect_all(asio::ip::tcp::endpoint at, std::string code,
                                         std::uint32_t device_id) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<rt::Task<Result<controller::SessionLink>>> tasks;
  for (int i = 0; i < kControllers; ++i) {
    tasks.push_back(rt::spawn(ex, dial_and_echo(at, code, device_id, i)));
  }
  LoadOutcome out;
  std::vector<controller::SessionLink> links;
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    if (!joined) {
      out.failures.push_back("task did not finish");
    } else if (!*joined) {
      out.failures.push_back(joined->error().chain());
    } else {
      ++out.authenticated;
      links.push_back(std::move(**joined));
    }
  }
  out.peak_heap = heap_in_use();
  out.peak_rss = rss_bytes();
  co_return out;  // the links close here
}

/// Waits until the host holds no session with an id below `end`.
bool host_sessions_gone(const HostUnderTest& host, std::uint32_t end) {
  return eventually(
      [&] {
        for (std::uint32_t id = kFirstDirectId; id < end; ++id) {
          if (host.state()->presence(id).any()) return false;
        }
        return true;
      },
      30s);
}

/// The heap in use once it has stopped shrinking: connection tasks wind down after their
/// sessions are removed (the writer's drain, the last log line).
std::size_t settled_heap() {
  std::size_t last = heap_in_use();
  int steady = 0;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (steady < 10 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = heap_in_use();
    steady = now >= last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

struct Round {
  LoadOutcome load;
  std::chrono::milliseconds elapsed{};
  std::size_t after_heap = 0;
  std::size_t after_rss = 0;
};

/// One round of kControllers at once; waits until the host has let them all go.
Round run_round(rt::Runtime& runtime, const HostUnderTest& host, std::uint32_t first_id) {
  Round out;
  const auto started = std::chrono::steady_clock::now();
  out.load = runtime.block_on(connect_all(host.endpoint(), host.access_code(), host.device_id()));
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_EQ(out.load.authenticated, kControllers);
  for (std::size_t i = 0; i < out.load.failures.size() && i < 5; ++i) {
    ADD_FAILURE() << "controller failed: " << out.load.failures[i];
  }
  EXPECT_TRUE(host_sessions_gone(host, first_id + kControllers))
      << "sessions still registered after their controllers left";
  out.after_heap = settled_heap();
  out.after_rss = rss_bytes();
  return out;
}

TEST(LoadE2eTest, TwoHundredControllersAtOnceAllAuthenticateAndMemoryReturnsToIdle) {
  rt::Runtime runtime({.worker_threads = 4});
  HostSetup setup;
  setup.timing.handshake = 60s;       // everything arrives at once on a possibly slow machine
  setup.max_sessions = kControllers;  // the host's bound would refuse all but a few
  HostUnderTest host(runtime, setup);
  // 200 sessions log several lines each; the figures matter here, not the lines.
  const auto host_log = log::get("ov_host");
  const auto old_level = host_log->level();
  host_log->set_level(spdlog::level::err);

  // One session first, so that one-time allocations (loggers, thread pools, caches) are
  // part of the idle level.
  {
    auto warm =
        runtime.block_on(dial_and_echo(host.endpoint(), host.access_code(), host.device_id(), -1));
    ASSERT_TRUE(warm) << warm.error().chain();
  }
  ASSERT_TRUE(host_sessions_gone(host, kFirstDirectId + 1));
  const std::size_t idle_heap = settled_heap();
  const std::size_t idle_rss = rss_bytes();

  // Round 1 fills the runtime's and the allocator's reusable pools (reactor descriptor
  // states, coroutine frame caches); round 2 shows whether sessions leave anything behind.
  const Round first = run_round(runtime, host, kFirstDirectId + 1);
  const Round second = run_round(runtime, host, kFirstDirectId + 1 + kControllers);
  host_log->set_level(old_level);

  const auto kib = [](std::size_t bytes) { return static_cast<long long>(bytes / 1024); };
  for (const Round* round : {&first, &second}) {
    std::printf(
        "[load] %d controllers in %lld ms; heap in use KiB: peak %lld, after %lld; RSS KiB: "
        "peak %lld, after %lld\n",
        round->load.authenticated, static_cast<long long>(round->elapsed.count()),
        kib(round->load.peak_heap), kib(round->after_heap), kib(round->load.peak_rss),
        kib(round->after_rss));
  }
  std::printf("[load] idle before: heap %lld KiB, RSS %lld KiB\n", kib(idle_heap), kib(idle_rss));
  RecordProperty("heap_idle_kib", std::to_string(kib(idle_heap)));
  RecordProperty("heap_peak_kib", std::to_string(kib(second.load.peak_heap)));
  RecordProperty("heap_after_round1_kib", std::to_string(kib(first.after_heap)));
  RecordProperty("heap_after_round2_kib", std::to_string(kib(second.after_heap)));
  RecordProperty("rss_idle_kib", std::to_string(kib(idle_rss)));
  RecordProperty("rss_after_kib", std::to_string(kib(second.after_rss)));

  EXPECT_LT(first.after_heap, idle_heap + kPoolAllowance)
      << "heap after the first round: " << kib(first.after_heap) << " KiB vs idle "
      << kib(idle_heap);
  EXPECT_LT(second.after_heap, first.after_heap + kHeapAllowance)
      << "heap grew by round: " << kib(second.after_heap) << " KiB vs " << kib(first.after_heap);
  // Every access-code login was granted a token; the table keeps the newest of them.
  EXPECT_EQ(host.state()->session_token_count(),
            std::min(static_cast<std::size_t>(2 * kControllers + 1), host::kMaxSessionTokens));
}

}  // namespace
}  // namespace ov::e2e
