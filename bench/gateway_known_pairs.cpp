// People who come back while strangers flood the password checks: how long a user waits who
// signs in again from the site she signed in from before, and one from a site never seen.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/connection_holders.h"
#include "bench/gateway_bench_support.h"
#include "bench/gateway_scale_scenarios.h"

namespace ov::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kSites = 200;

/// One connection from each of 200 IPv4 /24s (127.16.0.1, 127.16.1.1, …) and, in the
/// program's own network namespace, each of 200 IPv6 /48s.
std::vector<std::string> flood_sources() {
  std::vector<std::string> sources;
  for (int n = 0; n < kSites; ++n) sources.push_back(fmt::format("127.16.{}.1", n));
  if (in_private_network) {
    for (int n = 0; n < kSites; ++n) sources.push_back(fmt::format("2001:db8:{:x}::1", 0x100 + n));
  }
  return sources;
}

}  // namespace

int known_pairs(const std::filesystem::path& dir) {
  const Clock::time_point started = Clock::now();
  const auto made = gateway_with_users(dir, "known-pairs", {}, bind_address());
  gateway::testing::GatewayUnderTest* gateway = made.first.get();
  // Before the flood: alice from her site, bob from a site he will not come from again.
  Latencies before;
  timed_sign_in(*gateway, "127.0.50.1", "alice", "alice-pass", kAnswerWait, before);
  timed_sign_in(*gateway, "127.0.49.1", "bob", "bob-pass", kAnswerWait, before);
  if (before.count() != 2) {
    std::fprintf(stderr, "bench_gateway_admission: alice and bob could not sign in\n");
    return 1;
  }
  const std::vector<std::string> sources = flood_sources();
  std::printf(
      "known pairs: %zu connections each guessing under a name never tried after every answer, "
      "one from each of %d IPv4 /24s%s; alice signed in before from 127.0.50.1, bob from "
      "127.0.49.1:\n",
      sources.size(), kSites,
      in_private_network ? " and 200 IPv6 /48s"
                         : " (no network namespace of its own: the IPv6 half is not run)");
  Holders flood(gateway->port(), sources, 1, random_names(), true);
  std::this_thread::sleep_for(kSettle);
  const long answers_before = flood.answers();
  const Clock::time_point measuring = Clock::now();
  Latencies alice;
  Latencies bob;
  std::thread returning = signing_in(
      *gateway, "alice", [](int) { return "127.0.50.2"; }, alice);
  std::thread new_site = signing_in(
      *gateway, "bob", [](int n) { return fmt::format("127.17.{}.1", n); }, bob);
  returning.join();
  new_site.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - measuring).count();
  std::printf("  the flood's sign-ins answered: %.1f/s over %.0f s (%ld connections reopened)\n",
              static_cast<double>(flood.answers() - answers_before) / seconds, seconds,
              flood.reopened());
  print_waits_heading();
  print_waits("alice again from 127.0.50.2", alice);
  print_waits("bob, each from a /24 never seen", bob);
  std::printf("known pairs: %.0f s in all\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}

}  // namespace ov::bench
