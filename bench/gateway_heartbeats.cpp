// Hosts that beat while users list their devices and sign in: what the beats cost the
// gateway's store (its commits a second) and how long users wait beside them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/connection_holders.h"
#include "bench/gateway_bench_support.h"
#include "bench/gateway_scale_scenarios.h"
#include "bench/heartbeat_hosts.h"
#include "gateway/store/store.h"
#include "tests/e2e/ovalink_run.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_peer.h"

namespace ov::bench {
namespace {

using namespace std::chrono_literals;
using gateway::testing::GatewayUnderTest;
using protocol::FrameType;

constexpr int kMostHosts = 10000;
constexpr auto kWindow = 60s;
/// The longest a probe waits for its answer.
constexpr auto kAnswerWait = 10s;
constexpr auto kProcessWait = 20s;

/// The users of the probes: one keeps a signed-in connection and lists on it, the other signs
/// in again and again (its oldest tokens revoked as it goes, which the lister's must not be).
constexpr const char* kLister = "carol";
constexpr const char* kListerPassword = "carol-pass";
constexpr const char* kSigner = "dave";
constexpr const char* kSignerPassword = "dave-pass";

/// The database `db` with the probes' users (the lister watching the default group, where
/// every device starts) and the rows of `hosts` devices with their keys, so that each host's
/// Register is a known key's. False when it cannot be written.
bool prepare_store(const std::string& db, int hosts) {
  auto store = gateway::Store::open(db);
  if (!store) return false;
  auto lister = store->add_user(kLister, kListerPassword, "operator");
  if (!lister || !store->grant(*lister, 1, 1) ||
      !store->add_user(kSigner, kSignerPassword, "operator")) {
    return false;
  }
  const Bytes32 no_key{};
  for (int host = 0; host < hosts; ++host) {
    const std::uint32_t device = kFirstHostDevice + static_cast<std::uint32_t>(host);
    if (!store->upsert_device(device, fmt::format("bench-host-{}", host), no_key,
                              host_device_key(device))) {
      return false;
    }
  }
  return true;
}

/// A device list every second on one signed-in connection, until `until`. A connection that
/// fails is replaced (signed in again), its request counted as failed.
Latencies list_devices(const GatewayUnderTest& gateway, Clock::time_point until) {
  Latencies waits;
  std::unique_ptr<testsupport::RawPeer> peer;
  Bytes32 token{};
  every(1s, until, [&] {
    try {
      if (!peer) {
        peer = gateway::testing::connect_from(gateway, "127.0.40.1");
        auto ack = gateway::testing::sign_in(*peer, kLister, kListerPassword);
        if (!ack || ack->status != 0 || !ack->token) {
          peer.reset();
          waits.failed();
          return true;
        }
        token = *ack->token;
      }
      const Clock::time_point asked = Clock::now();
      if (peer->send(gateway::testing::list_frame(token))) {
        auto list = gateway::testing::next_frame_of(*peer, FrameType::DeviceList,
                                                    std::chrono::milliseconds(kAnswerWait));
        if (list) {
          waits.answered(Clock::now() - asked);
          return true;
        }
      }
      if (Clock::now() - asked >= kAnswerWait) {
        waits.timed_out();
      } else {
        waits.failed();
      }
    } catch (const std::exception&) {
      waits.failed();
    }
    peer.reset();
    return true;
  });
  return waits;
}

/// `ovalink controller login` runs every 2 s until `until`, each bounded by kProcessWait; the
/// message of each failure (the last line it wrote) with how often it came.
Latencies program_logins(std::uint16_t port, const std::filesystem::path& dir,
                         Clock::time_point until, std::map<std::string, int>& failures) {
  Latencies waits;
  const testsupport::Env env = e2e::roles_env(dir);
  const std::vector<std::string> args = {
      "controller", "--gateway",    "127.0.0.1:" + std::to_string(port), "login", "--user", kSigner,
      "--password", kSignerPassword};
  every(2s, until, [&] {
    const Clock::time_point started = Clock::now();
    try {
      testsupport::Child login(e2e::binary(), args, env);
      const int code = login.finish(kProcessWait);
      if (code == 0) {
        waits.answered(Clock::now() - started);
        return true;
      }
      std::string said = e2e::console_lines(login.err().empty() ? login.out() : login.err());
      while (!said.empty() && said.back() == '\n') said.pop_back();
      said = said.substr(said.find_last_of('\n') + 1);
      ++failures[code < 0 ? fmt::format("no exit within {} s", kProcessWait.count())
                          : fmt::format("exit {}: {}", code, said)];
      if (code < 0) {
        waits.timed_out();
      } else {
        waits.failed();
      }
    } catch (const std::exception& e) {
      ++failures[e.what()];
      waits.failed();
    }
    return true;
  });
  return waits;
}

/// What the hosts' process said of its window, or nullopt when it said nothing.
struct BeatCounts {
  long sent = 0;
  long unsent = 0;
  long closed = 0;
  double late_ms = 0;
};

std::optional<BeatCounts> window_ended(const std::string& out) {
  const auto at = out.find("window ended:");
  BeatCounts counts;
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "window ended: sent %ld unsent %ld closed %ld late_ms %lf",
                  &counts.sent, &counts.unsent, &counts.closed, &counts.late_ms) != 4) {
    return std::nullopt;
  }
  return counts;
}

/// One phase: a gateway on `db`, the hosts' process registering `groups` ("ADDRESSES:PERIOD_MS"
/// each) and beating, and over kWindow the store's commits, the beats and the probes' waits.
void beat_phase(const std::filesystem::path& dir, const std::string& db,
                const std::vector<std::string>& groups, const char* what) {
  gateway::testing::GatewayOptions options = bench_options(db);
  GatewayUnderTest gateway(options);
  std::printf(
      "heartbeats: %s, ten from each address, each address a /24 of its own (%zu places):\n", what,
      gateway.state().connections->bounds().open);
  std::vector<std::string> args = {std::string(kHeartbeatHostsMode), std::to_string(gateway.port()),
                                   std::to_string(kWindow.count())};
  args.insert(args.end(), groups.begin(), groups.end());
  testsupport::Child hosts(std::filesystem::read_symlink("/proc/self/exe").string(), args, {});
  if (!hosts.wait_for("window started\n", 300s)) {
    std::printf("  the hosts did not start beating: %s%s\n", hosts.out().c_str(),
                hosts.err().c_str());
    return;
  }
  std::printf("  %s", hosts.out().substr(0, hosts.out().find('\n') + 1).c_str());
  const std::uint64_t commits_before = options.store->commits();
  const Clock::time_point started = Clock::now();
  const Clock::time_point until = started + kWindow;
  Latencies lists;
  Latencies sign_ins;
  Latencies programs;
  std::map<std::string, int> program_failures;
  std::thread lister([&] { lists = list_devices(gateway, until); });
  std::thread signer([&] {
    every(2s, until, [&] {
      timed_sign_in(gateway, "127.0.41.1", kSigner, kSignerPassword, kAnswerWait, sign_ins);
      return true;
    });
  });
  std::thread program(
      [&] { programs = program_logins(gateway.port(), dir / "ovalink", until, program_failures); });
  std::this_thread::sleep_until(until);
  const auto commits = static_cast<double>(options.store->commits() - commits_before);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  lister.join();
  signer.join();
  program.join();
  if (const auto beats =
          hosts.wait_for("late_ms", 30s) ? window_ended(hosts.out()) : std::nullopt) {
    std::printf(
        "  over %.0f s: beats sent %.1f/s; store commits %.1f/s; the hosts' beats at most %.1f ms "
        "late, %ld unsent, %ld hosts' connections ended\n",
        seconds, static_cast<double>(beats->sent) / seconds, commits / seconds, beats->late_ms,
        beats->unsent, beats->closed);
  } else {
    std::printf("  over %.0f s: store commits %.1f/s; the hosts said nothing of their beats\n",
                seconds, commits / seconds);
  }
  print_waits_heading();
  print_waits("device list, every 1 s", lists);
  print_waits("sign-in on a new connection, 2 s", sign_ins);
  print_waits("ovalink controller login, 2 s", programs);
  for (const auto& [message, times] : program_failures) {
    std::printf("    ovalink failed %d x: %s\n", times, message.c_str());
  }
}

}  // namespace

int heartbeats(const std::filesystem::path& dir) {
  const Clock::time_point started = Clock::now();
  // The gateway's ends of 10,000 hosts' connections (theirs are in their own process).
  if (!raise_descriptors("bench_gateway_admission", kMostHosts + 1000)) return 1;
  const std::string db = (dir / "heartbeats.db").string();
  const Clock::time_point writing = Clock::now();
  if (!prepare_store(db, kMostHosts)) {
    std::fprintf(stderr, "bench_gateway_admission: no database at %s\n", db.c_str());
    return 1;
  }
  std::printf("heartbeats: %d device rows written beforehand (each host's key known) in %.1f s\n",
              kMostHosts, std::chrono::duration<double>(Clock::now() - writing).count());
  beat_phase(dir, db, {"100:1000", "200:30000"}, "1,000 hosts beating every 1 s, 2,000 every 30 s");
  beat_phase(dir, db, {"1000:30000"}, "10,000 hosts beating every 30 s");
  std::printf("heartbeats: %.0f s in all\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}

}  // namespace ov::bench
