// Password checks flooded from the sites and networks people sign in from: how long a user
// waits who signs in again from her own address while guesses under her name come from the
// rest of her site, and one from a site never seen beside a crowd of sites, fixed or rotating.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/connection_holders.h"
#include "bench/gateway_bench_support.h"
#include "bench/gateway_scale_scenarios.h"
#include "protocol/gateway_payloads.h"

namespace ov::bench {
namespace {

using namespace std::chrono_literals;
using gateway::testing::GatewayUnderTest;

/// A maker of addresses, each from `format` with the next number of a count that starts at
/// `first` and runs through `span` numbers before it starts again.
std::function<std::string()> counting(std::string format, int first, int span) {
  return [format = std::move(format), first, span, n = 0]() mutable {
    return fmt::format(fmt::runtime(format), first + n++ % span);
  };
}

/// carol's kSignIns sign-ins, each from a /24 of 127.`network`.0.0/16 never seen, beside
/// `flood` (its answers counted by `answers`): her waits and the flood's answers a second.
void newcomer_beside(const GatewayUnderTest& gateway, const char* flood,
                     const std::function<long()>& answers, int network) {
  std::this_thread::sleep_for(kSettle);
  const long answers_before = answers();
  const Clock::time_point measuring = Clock::now();
  Latencies carol;
  signing_in(
      gateway, "carol", [network](int n) { return fmt::format("127.{}.{}.1", network, n); }, carol)
      .join();
  print_rate(flood, answers(), answers_before, measuring);
  print_waits_heading();
  print_waits("carol, each from a /24 never seen", carol);
}

}  // namespace

int same_site(const std::filesystem::path& dir) {
  if (!raise_descriptors("bench_gateway_admission", kDescriptors)) return 1;
  const Clock::time_point started = Clock::now();
  // alice signs in three times a second here, past a user's rate of sign-ins (two a second
  // after the first 20), which would answer some BUSY: the rate is not what is measured.
  gateway::GatewayLimits limits;
  limits.user.request_interval = 200ms;
  const auto made = gateway_with_users(dir, "same-site", limits, bind_address());
  const GatewayUnderTest& gateway = *made.first;
  const std::string own_v4 = "127.0.30.1";
  const std::string own_v6 = "2001:db8:aa:1::1";
  Latencies before;
  timed_sign_in(gateway, own_v4, "alice", "alice-pass", kAnswerWait, before);
  if (in_private_network) {
    timed_sign_in(gateway, own_v6, "alice", "alice-pass", kAnswerWait, before);
  }
  if (before.count() != (in_private_network ? 2u : 1u)) {
    std::fprintf(stderr, "bench_gateway_admission: alice could not sign in\n");
    return 1;
  }
  std::printf(
      "same site: 80 connections guessing alice's password, each guess from an address of her "
      "site never used by her (40 from 127.0.30.2-200, 40 from /64s of 2001:db8:aa::/48%s); "
      "alice signed in before from %s and %s:\n",
      in_private_network ? "" : ", not run: no network namespace of its own", own_v4.c_str(),
      own_v6.c_str());
  const auto guess = [] {
    return protocol::make_frame(protocol::LoginReq{"alice", "guess"}).encode();
  };
  Holders v4_guessers(gateway.port(), 40, counting("127.0.30.{}", 2, 199), guess);
  std::optional<Holders> v6_guessers;
  if (in_private_network) {
    v6_guessers.emplace(gateway.port(), 40, counting("2001:db8:aa:{:x}::1", 0x100, 0xfe00), guess);
  }
  const auto answers = [&] {
    return v4_guessers.answers() + (v6_guessers ? v6_guessers->answers() : 0);
  };
  std::this_thread::sleep_for(kSettle);
  const long answers_before = answers();
  const Clock::time_point measuring = Clock::now();
  Latencies from_v4;
  Latencies from_v6;
  Latencies elsewhere;
  std::vector<std::thread> users;
  users.push_back(signing_in(
      gateway, "alice", [&](int) { return own_v4; }, from_v4));
  if (in_private_network) {
    users.push_back(signing_in(
        gateway, "alice", [&](int) { return own_v6; }, from_v6));
  }
  // New addresses of her site the guessers never take: 127.0.30.201-220, 2001:db8:aa:2-15::1.
  users.push_back(signing_in(
      gateway, "alice",
      [](int n) {
        return n % 2 == 1 && in_private_network ? fmt::format("2001:db8:aa:{:x}::1", 2 + n / 2)
                                                : fmt::format("127.0.30.{}", 201 + n);
      },
      elsewhere));
  for (std::thread& user : users) user.join();
  print_rate("the guesses", answers(), answers_before, measuring);
  print_waits_heading();
  print_waits(fmt::format("alice from {}", own_v4).c_str(), from_v4);
  if (in_private_network) print_waits(fmt::format("alice from {}", own_v6).c_str(), from_v6);
  print_waits("alice from new addresses of site", elsewhere);
  std::printf("same site: %.0f s in all\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}

int crowd(const std::filesystem::path& dir) {
  if (!raise_descriptors("bench_gateway_admission", kDescriptors)) return 1;
  const Clock::time_point started = Clock::now();
  const auto made = gateway_with_users(dir, "crowd", {}, bind_address());
  const GatewayUnderTest& gateway = *made.first;
  const char* no_v6 = in_private_network ? "" : " (no network namespace of its own: no IPv6)";
  {
    std::vector<std::string> sources;
    for (int n = 0; n < 100; ++n) sources.push_back(fmt::format("127.16.{}.1", n));
    if (in_private_network) {
      for (int n = 0; n < 300; ++n) sources.push_back(fmt::format("2001:db8:{:x}::1", 0x1000 + n));
    }
    std::printf(
        "crowd: one connection from each of 100 /24s of 127.16.0.0/16 and 300 /48s of "
        "2001:db8::/32%s, each guessing under a name never tried after every answer:\n",
        no_v6);
    Holders flood(gateway.port(), sources, 1, random_names(), true);
    newcomer_beside(
        gateway, "the crowd's guesses", [&] { return flood.answers(); }, 17);
  }
  {
    std::printf(
        "rotating crowd: 400 connections, each guess from a /48 of 2001:db8::/32 never seen (200) "
        "or from the next /24 of 127.18.0.0/16 (200)%s:\n",
        no_v6);
    Holders v4_flood(gateway.port(), 200, counting("127.18.{}.1", 0, 256), random_names());
    std::optional<Holders> v6_flood;
    if (in_private_network) {
      v6_flood.emplace(gateway.port(), 200, counting("2001:db8:{:x}::1", 0x2000, 0xe000),
                       random_names());
    }
    newcomer_beside(
        gateway, "the rotating guesses",
        [&] { return v4_flood.answers() + (v6_flood ? v6_flood->answers() : 0); }, 19);
  }
  std::printf("crowd: %.0f s in all\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}

}  // namespace ov::bench
