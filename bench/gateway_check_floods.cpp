// Password checks flooded in two ways the gate's turns must hold against: guesses that each
// come from a network never seen, beside first-time users from a network served a while
// before (and from networks never seen); and one account's correct sign-ins from all of its
// known sources, beside a user who comes back from her own address or a new one of her site
// and a stranger.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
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

/// Each call a source in an IPv6 /32 never made before: fd00:1::1, fd00:2::1, … (fd00::/8
/// is local in the program's network namespace, 2^24 networks).
std::function<std::string()> networks_never_seen() {
  return [n = std::uint32_t{0}]() mutable {
    ++n;
    return fmt::format("fd{:02x}:{:x}::1", (n >> 16) & 0xff, n & 0xffff);
  };
}

/// Waits from `marked`, when a stranger's check marked its network as served, until `longest`
/// has passed, or less so that the mark is still in the password gate's memory (`memory`):
/// a mark is kept for `memory.keep` among `memory.marks` at most, the oldest put out first,
/// and each answer of `flood` (answered `answers_at_mark` times by `marked`) leaves three of
/// its own, its network's, its site's and its source's. Many checks at once make that many in
/// seconds, not in a minute: the wait ends once the flood has made half as many.
void wait_while_marked(Clock::time_point marked, Clock::duration longest,
                       const gateway::ServedMemoryPolicy& memory, const Holders& flood,
                       long answers_at_mark) {
  const Clock::time_point until = marked + std::min(longest, memory.keep / 2);
  const long answers_kept = static_cast<long>(memory.marks / 3 / 2);
  while (Clock::now() < until && flood.answers() - answers_at_mark < answers_kept) {
    std::this_thread::sleep_for(50ms);
  }
}

/// One flood of `slots` guessers, each guess from a /32 never seen: a stranger's wrong guess
/// from 127.9.1.200 marks 127.9.0.0/16 as served, and `served_before` later (or sooner:
/// wait_while_marked) 20 users who never signed in come from other addresses of 127.9.1.0/24,
/// one a second (and, with `beside_never_seen`, 20 more each from a /16 never seen). Their
/// waits, the flood's answers.
void fresh_networks_run(const std::filesystem::path& dir, int slots, Clock::duration served_before,
                        bool beside_never_seen) {
  const std::vector<std::string> from_served = numbered_users("new", kSignIns);
  const std::vector<std::string> from_never_seen = numbered_users("far", kSignIns);
  std::vector<std::string> users = from_served;
  if (beside_never_seen) users.insert(users.end(), from_never_seen.begin(), from_never_seen.end());
  const auto made =
      gateway_with_users(dir, fmt::format("fresh-networks-{}", slots), {}, bind_address(), users);
  const GatewayUnderTest& gateway = *made.first;
  const gateway::ServedMemoryPolicy memory = made.first->state().limits.served_memory;
  std::printf(
      "fresh networks, %d connections, each guess under a name never tried from an IPv6 /32 "
      "never seen, reopened from the next after every answer:\n",
      slots);
  Holders flood(gateway.port(), slots, networks_never_seen(), random_names());
  std::this_thread::sleep_for(kSettle);
  // Its guess waits behind a check of every connection of the flood at most (each from a
  // network never served, as its own is): a loaded machine may take longer than a sign-in's
  // usual wait for that.
  Latencies mark;
  timed_sign_in(gateway, "127.9.1.200", "nobody", "guess", 6 * kAnswerWait, mark);
  const Clock::time_point marked = Clock::now();
  if (mark.failures() != 1) {
    std::printf("  the guess from 127.9.1.200 was not answered: 127.9.0.0/16 not served\n");
  }
  const long answers_at_mark = flood.answers();
  wait_while_marked(marked, served_before, memory, flood, answers_at_mark);
  const long answers_before = flood.answers();
  const Clock::time_point measuring = Clock::now();
  Latencies served;
  Latencies never_seen;
  std::vector<std::thread> signing;
  signing.push_back(signing_in(
      gateway, [&](int n) { return from_served[n]; },
      [](int n) { return fmt::format("127.9.1.{}", 1 + n); }, served, Pace::OnTheSecond));
  if (beside_never_seen) {
    signing.push_back(signing_in(
        gateway, [&](int n) { return from_never_seen[n]; },
        [](int n) { return fmt::format("127.{}.0.1", 10 + n); }, never_seen, Pace::OnTheSecond));
  }
  for (std::thread& user : signing) user.join();
  std::printf(
      "  127.9.0.0/16 served %.1f s before the first sign-in, %ld of the flood's answers in "
      "between (the gate keeps %zu marks, %.0f s)\n",
      std::chrono::duration<double>(measuring - marked).count(), answers_before - answers_at_mark,
      memory.marks, std::chrono::duration<double>(memory.keep).count());
  print_rate("the flood", flood.answers(), answers_before, measuring);
  print_waits_heading();
  print_waits("first-timers from 127.9.1.1-20", served);
  if (beside_never_seen) print_waits("first-timers, each from a new /16", never_seen);
}

}  // namespace

int fresh_networks(const std::filesystem::path& dir) {
  if (!raise_descriptors("bench_gateway_admission", kDescriptors)) return 1;
  if (!in_private_network) {
    std::fprintf(stderr, "bench_gateway_admission: no network namespace of its own\n");
    return 1;
  }
  const Clock::time_point started = Clock::now();
  // A minute between the network's check and its first-timers, as between people of one
  // office; half of it with 200 connections, for a short run. Either is cut short where the
  // flood would put the network's mark out of the gate's memory before.
  fresh_networks_run(dir, 32, 60s, false);
  fresh_networks_run(dir, 200, 30s, true);
  std::printf("fresh networks: %.0f s in all\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}

int one_account(const std::filesystem::path& dir) {
  if (!raise_descriptors("bench_gateway_admission", kDescriptors)) return 1;
  const Clock::time_point started = Clock::now();
  // alice's 40 sign-ins in 20 s stay within a user's rate (20 at once, then two a second), as
  // they must: those of mallory, past hers, are answered BUSY after their check all the same.
  const auto made = gateway_with_users(dir, "one-account", {}, bind_address(), {"mallory"});
  const GatewayUnderTest& gateway = *made.first;
  const std::string own = "127.0.30.1";
  const std::vector<std::string> mallory_sources = addresses("127.0.40.", 16);
  Latencies before;
  timed_sign_in(gateway, own, "alice", "alice-pass", kAnswerWait, before);
  for (const std::string& source : mallory_sources) {
    timed_sign_in(gateway, source, "mallory", "mallory-pass", kAnswerWait, before);
  }
  if (before.count() != 1 + mallory_sources.size()) {
    std::fprintf(stderr, "bench_gateway_admission: alice and mallory could not sign in\n");
    return 1;
  }
  std::printf(
      "one account: mallory signs in correctly again after every answer on 48 connections, 3 "
      "from each of the 16 sources she signed in from before (127.0.40.1-16); alice signed in "
      "before from %s:\n",
      own.c_str());
  Holders mallory(gateway.port(), mallory_sources, 3,
                  protocol::make_frame(protocol::LoginReq{"mallory", "mallory-pass"}).encode(),
                  true);
  std::this_thread::sleep_for(kSettle);
  const long answers_before = mallory.answers();
  const Clock::time_point measuring = Clock::now();
  Latencies from_own;
  Latencies from_site;
  Latencies stranger;
  std::vector<std::thread> signing;
  signing.push_back(signing_in(
      gateway, "alice", [&](int) { return own; }, from_own, Pace::OnTheSecond));
  signing.push_back(signing_in(
      gateway, "alice", [](int n) { return fmt::format("127.0.30.{}", 101 + n); }, from_site,
      Pace::OnTheSecond));
  // A /24 never seen each time: a correct sign-in makes its source and site known.
  signing.push_back(signing_in(
      gateway, "carol", [](int n) { return fmt::format("127.21.{}.1", n); }, stranger,
      Pace::OnTheSecond));
  for (std::thread& user : signing) user.join();
  print_rate("mallory's sign-ins (OK, or BUSY past her rate, each checked)", mallory.answers(),
             answers_before, measuring);
  print_waits_heading();
  print_waits(fmt::format("alice from {}", own).c_str(), from_own);
  print_waits("alice from new addresses of site", from_site);
  print_waits("carol, each from a /24 never seen", stranger);
  std::printf("one account: %.0f s in all\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}

}  // namespace ov::bench
