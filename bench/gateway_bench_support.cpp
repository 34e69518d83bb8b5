/*
 * Builds gateways for the benchmarks over a fresh database with seeded users, and times sign-ins
 * against them. gateway_with_users seeds the store, then starts a GatewayUnderTest from
 * bench_options. private_network may move the process into a network namespace of its own, and
 * bind_address then picks the IPv6 wildcard over loopback. timed_sign_in sorts each attempt into a
 * Latencies as answered, busy, failed or timed out. signing_in runs kSignIns of them on a thread,
 * either in turn through every or one started per second in parallel, and print_waits reports the
 * result.
 */
#include "bench/gateway_bench_support.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "gateway/store/store.h"
#include "protocol/gateway_payloads.h"
#include "tests/support/peer_flood.h"
#include "tests/support/raw_peer.h"

namespace ov::bench {

using gateway::testing::GatewayOptions;
using gateway::testing::GatewayUnderTest;

namespace {

/// The LoginAck status of a correct sign-in past its user's rate.
constexpr std::uint8_t kBusy = 3;

}  // namespace

// Default timing and four workers, so runs differ only in store, limits and bind address.
GatewayOptions bench_options(const std::string& db, gateway::GatewayLimits limits) {
  GatewayOptions options;
  options.store = gateway::testing::open_shared_store(db);
  options.timing = gateway::GatewayTiming{};
  options.limits = limits;
  options.workers = 4;
  return options;
}

std::pair<std::unique_ptr<GatewayUnderTest>, std::string> gateway_with_users(
    const std::filesystem::path& dir, const std::string& name, const gateway::GatewayLimits& limits,
    const asio::ip::address& bind, const std::vector<std::string>& more_users) {
  const std::string db = (dir / (name + ".db")).string();
  {
    auto store = gateway::Store::open(db);
    if (store) {
      std::vector<std::string> users{"alice", "bob", "carol"};
      users.insert(users.end(), more_users.begin(), more_users.end());
      for (const std::string& user : users) {
        (void)store->add_user(user, user + "-pass", "operator");
      }
    }
  }
  GatewayOptions options = bench_options(db, limits);
  options.bind = bind;
  return {std::make_unique<GatewayUnderTest>(options), db};
}

std::vector<std::string> numbered_users(const std::string& prefix, int count) {
  std::vector<std::string> users;
  // Two-digit padding: numbered_users("u", 3) gives u01, u02, u03; from 100 the numbers run to
  // three digits.
  for (int n = 1; n <= count; ++n) users.push_back(fmt::format("{}{:02}", prefix, n));
  return users;
}

bool in_private_network = false;

bool private_network() {
  // Without the right to unshare this returns false unchanged; if unshare succeeds but a command
  // fails, it still returns false while the process stays in the new namespace.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // fd00::/8 gives a flood as many /32s as it can use, each a network never seen.
  return std::system(
             "ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo && "
             "ip -6 route add local fd00::/8 dev lo && "
             "sysctl -qw net.ipv6.ip_nonlocal_bind=1") == 0;
}

asio::ip::address bind_address() {
  return in_private_network ? asio::ip::address(asio::ip::address_v6::any())
                            : asio::ip::address(asio::ip::address_v4::loopback());
}

std::function<Bytes()> random_names() {
  // Seeded once per returned function; each call frames a sign-in under a new 16-hex-digit name
  // with the password "guess".
  return [names = std::mt19937_64(std::random_device{}())]() mutable {
    return protocol::make_frame(protocol::LoginReq{fmt::format("x{:016x}", names()), "guess"})
        .encode();
  };
}

double Latencies::percentile(double fraction) const {
  // Nearest rank: with 10 answers, 0.95 gives ceil(9.5) = 10, the maximum; 0.5 gives rank 5,
  // sorted[4]; 0 clamps to rank 1, the minimum. No answers gives 0.
  if (answered_.empty()) return 0;
  std::vector<double> sorted = answered_;
  std::ranges::sort(sorted);
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void Latencies::add(const Latencies& more) {
  answered_.insert(answered_.end(), more.answered_.begin(), more.answered_.end());
  busy_ += more.busy_;
  failed_ += more.failed_;
  timed_out_ += more.timed_out_;
}

// Only answered sign-ins count; busy, failed and timed-out ones are never within any limit.
std::size_t Latencies::within(Clock::duration limit) const {
  const double bound = ms(limit);
  return static_cast<std::size_t>(
      std::ranges::count_if(answered_, [bound](double took) { return took <= bound; }));
}

void print_waits_heading() {
  std::printf("  %-34s %8s %5s %7s %9s %9s %9s %9s %9s %6s %6s\n", "", "answered", "busy", "failed",
              "timed out", "p50 ms", "p95 ms", "p99 ms", "max ms", "<=1 s", "<=5 s");
}

void print_waits(const char* what, const Latencies& waits) {
  std::printf("  %-34s %8zu %5zu %7zu %9zu %9.1f %9.1f %9.1f %9.1f %6zu %6zu\n", what,
              waits.count(), waits.busies(), waits.failures(), waits.timeouts(),
              waits.percentile(0.5), waits.percentile(0.95), waits.percentile(0.99),
              waits.percentile(1), waits.within(std::chrono::seconds(1)),
              waits.within(std::chrono::seconds(5)));
}

void print_rate(const char* flood, long answers, long answers_before, Clock::time_point since) {
  const double seconds = std::chrono::duration<double>(Clock::now() - since).count();
  std::printf("  %s answered: %.1f/s over %.0f s\n", flood,
              static_cast<double>(answers - answers_before) / seconds, seconds);
}

void timed_sign_in(const GatewayUnderTest& gateway, const std::string& source,
                   const std::string& user, const std::string& password, Clock::duration limit,
                   Latencies& waits) {
  // Taken before connecting, so connection setup is part of the measured wait.
  const Clock::time_point asked = Clock::now();
  const int fd = source.find(':') == std::string::npos
                     ? testsupport::connect_loopback(gateway.port(), source.c_str())
                     : testsupport::connect_loopback_v6(gateway.port(), source.c_str());
  if (fd < 0) {
    waits.failed();
    return;
  }
  auto peer = testsupport::RawPeer::adopt(fd);
  if (!peer->send(protocol::make_frame(protocol::LoginReq{user, password}))) {
    waits.failed();
    return;
  }
  // What is left of `limit` after connecting and sending, rounded up to whole milliseconds.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - (Clock::now() - asked));
  auto frame = gateway::testing::next_frame_of(*peer, protocol::FrameType::LoginAck, left);
  if (!frame) {
    // No answer in time, or the connection ended without one.
    if (Clock::now() - asked >= limit) {
      waits.timed_out();
    } else {
      waits.failed();
    }
    return;
  }
  auto ack = protocol::LoginAck::decode(frame->payload);
  // Status 0 is the only success; an undecodable ack or any status other than 0 or kBusy counts as
  // failed.
  if (ack && ack->status == 0) {
    waits.answered(Clock::now() - asked);
  } else if (ack && ack->status == kBusy) {
    waits.busy();
  } else {
    waits.failed();
  }
}

std::thread signing_in(const GatewayUnderTest& gateway, std::function<std::string(int)> user,
                       std::function<std::string(int)> from, Latencies& waits, Pace pace) {
  // The gateway and `waits` are captured by reference, so both must outlive the returned thread.
  return std::thread([&gateway, user = std::move(user), from = std::move(from), &waits, pace] {
    const auto one = [&](int n, Latencies& into) {
      const std::string name = user(n);
      timed_sign_in(gateway, from(n), name, name + "-pass", kAnswerWait, into);
    };
    if (pace == Pace::OneAtATime) {
      int n = 0;
      // Sequential: every starts the next sign-in a second after the previous start, or at once if
      // that one took longer; the hour only bounds the loop.
      every(std::chrono::seconds(1), Clock::now() + std::chrono::hours(1), [&] {
        one(n, waits);
        return ++n < kSignIns;
      });
      return;
    }
    std::mutex merging;
    std::vector<std::thread> each;
    const Clock::time_point first = Clock::now();
    // Parallel: sign-in n starts at first + n seconds whether or not earlier ones have finished;
    // each fills its own Latencies and merges it under the mutex.
    for (int n = 0; n < kSignIns; ++n) {
      std::this_thread::sleep_until(first + n * std::chrono::seconds(1));
      each.emplace_back([&, n] {
        Latencies mine;
        one(n, mine);
        std::lock_guard lock(merging);
        waits.add(mine);
      });
    }
    for (std::thread& sign_in : each) sign_in.join();
  });
}

std::thread signing_in(const GatewayUnderTest& gateway, std::string user,
                       std::function<std::string(int)> from, Latencies& waits, Pace pace) {
  return signing_in(
      gateway, [user = std::move(user)](int) { return user; }, std::move(from), waits, pace);
}

void every(Clock::duration period, Clock::time_point until, const std::function<bool()>& step) {
  for (Clock::time_point next = Clock::now(); next < until;) {
    std::this_thread::sleep_until(next);
    if (!step()) return;
    // Late steps do not bunch up: with a 1 s period, a step that starts at 0 s and ends at 2.5 s
    // sets next to max(1 s, 2.5 s) = 2.5 s, so the following step starts at once and the one after
    // that a full period later.
    next = std::max(next + period, Clock::now());
  }
}

}  // namespace ov::bench
