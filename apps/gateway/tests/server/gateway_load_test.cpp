// The gateway under load on loopback: a thousand heartbeating hosts while a hundred
// bridged sessions each carry 8 MiB both ways, and heartbeats and listings answered on time
// while fifty sign-ins check their passwords.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/process_usage.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::FrameType;
using testsupport::eventually;
using testsupport::RawPeer;

constexpr std::size_t kLoadHosts = 1000;
constexpr std::size_t kLoadSessions = 100;
constexpr std::size_t kSessionBytes = std::size_t{8} << 20;
constexpr std::size_t kLoadChunk = 64 * 1024;
/// How often each host beats: thirty times as often as a real host, and as often as the
/// gateway serves beats (those in between are read and dropped, costing only their reads).
constexpr auto kBeat = std::chrono::seconds(1);
/// Far above the beat: 400 busy copying threads on two loaded cores held one host's beats
/// back for over 4 s.
constexpr auto kLoadSilence = std::chrono::seconds(15);
/// The silent half is gone this long after the silence limit at most: the reaper's period
/// many times over, with room for a loaded machine.
constexpr auto kReapSlack = std::chrono::seconds(30);

/// Byte `i` of the stream of `seed`: a pattern that shows a lost, doubled or moved byte.
std::uint8_t pattern_byte(std::size_t seed, std::size_t i) {
  return static_cast<std::uint8_t>((i * 131 + i / 251 + seed * 7) & 0xff);
}

bool send_pattern(int fd, std::size_t seed) {
  std::vector<std::uint8_t> chunk(kLoadChunk);
  for (std::size_t sent = 0; sent < kSessionBytes;) {
    const std::size_t n = std::min(chunk.size(), kSessionBytes - sent);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(seed, sent + i);
    for (std::size_t off = 0; off < n;) {
      const ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    sent += n;
  }
  return true;
}

/// Whether `fd` has something to read now (an answer has arrived).
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

/// True when exactly the pattern of `seed` arrives, then the end of the stream.
bool receive_pattern(int fd, std::size_t seed) {
  std::vector<std::uint8_t> chunk(kLoadChunk);
  std::size_t got = 0;
  for (;;) {
    const ssize_t r = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return got == kSessionBytes;
    for (ssize_t i = 0; i < r; ++i) {
      if (got >= kSessionBytes || chunk[i] != pattern_byte(seed, got)) return false;
      ++got;
    }
  }
}

GatewayOptions load_options() {
  GatewayOptions options;
  options.timing.reaper_period = std::chrono::milliseconds(100);
  options.timing.silence_limit = kLoadSilence;
  options.timing.attach_wait = std::chrono::seconds(10);
  options.timing.host_answer_wait = std::chrono::seconds(60);
  // A hundred sessions asked for at once by one user: the load is measured here, not the
  // user's rate.
  lift_session_bounds(options.limits);
  options.timing.unauthenticated_wait = std::chrono::seconds(30);
  options.limits.unauthenticated = 4096;
  options.limits.unauthenticated_per_source = 4096;
  options.limits.connections_per_source = 4096;  // every peer comes from 127.0.0.1
  return options;
}

TEST(GatewayLoadTest, ThousandHostsBeatWhileAHundredBridgesCarryEveryByteInOrder) {
  log::testing::Capture quiet("ov_gateway", spdlog::level::warn);
  GatewayUnderTest gateway(load_options());
  std::vector<std::unique_ptr<RawPeer>> hosts;
  hosts.reserve(kLoadHosts);
  // The hosts registered so far heartbeat while the rest register (a busy machine may take
  // longer than the silence limit to register them all).
  const auto beat = protocol::make_frame(protocol::Heartbeat{1});
  auto last_beat = std::chrono::steady_clock::now();
  for (std::uint32_t id = 1; id <= kLoadHosts; ++id) {
    hosts.push_back(register_host(gateway, id, host_key(), "load-" + std::to_string(id)));
    if (std::chrono::steady_clock::now() - last_beat > kBeat) {
      for (auto& host : hosts) (void)host->send(beat);
      last_beat = std::chrono::steady_clock::now();
    }
  }
  ASSERT_EQ(gateway.state().devices.size(), kLoadHosts);

  // Every host heartbeats each beat, except the second half once `silent` is set. The start
  // of the last round that beat the second half: none of it may be reaped earlier than the
  // silence limit after that.
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> silent{false};
  std::atomic<Clock::rep> last_loud_round{0};
  std::jthread beats([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const bool quiet = silent;
      if (!quiet) last_loud_round = Clock::now().time_since_epoch().count();
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (quiet && i >= kLoadHosts / 2) continue;
        (void)hosts[i]->send(beat);
      }
      std::this_thread::sleep_for(kBeat);
    }
  });

  // Heap bytes in use, not resident size: the address checker keeps freed memory in its
  // quarantine, and either allocator keeps pages for reuse.
  const std::size_t baseline = ov::testsupport::heap_in_use();
  {
    auto controller = gateway.connect();
    struct Pair {
      std::unique_ptr<RawPeer> ctrl;
      std::unique_ptr<RawPeer> host;
    };
    std::vector<Pair> pairs;
    for (std::size_t s = 0; s < kLoadSessions; ++s) {
      const std::uint32_t device = static_cast<std::uint32_t>(s + 1);
      const std::uint32_t session = open_session(*controller, *hosts[s], device);
      Pair pair{gateway.connect(), gateway.connect()};
      ASSERT_TRUE(
          pair.ctrl->send(attach_frame(session, protocol::kBridgeRoleController, admin_token())));
      ASSERT_TRUE(pair.host->send(attach_frame(session, protocol::kBridgeRoleHost, host_key())));
      ASSERT_EQ(pair.ctrl->read_frame(kWait)->payload, Bytes{0});
      ASSERT_EQ(pair.host->read_frame(kWait)->payload, Bytes{0});
      pairs.push_back(std::move(pair));
    }

    std::atomic<std::size_t> intact{0};
    {
      std::vector<std::jthread> movers;
      for (std::size_t s = 0; s < pairs.size(); ++s) {
        const int ctrl = pairs[s].ctrl->fd();
        const int host = pairs[s].host->fd();
        movers.emplace_back([ctrl, s] {
          if (send_pattern(ctrl, 2 * s)) ::shutdown(ctrl, SHUT_WR);
        });
        movers.emplace_back([host, s] {
          if (send_pattern(host, 2 * s + 1)) ::shutdown(host, SHUT_WR);
        });
        movers.emplace_back([&intact, host, s] { intact += receive_pattern(host, 2 * s); });
        movers.emplace_back([&intact, ctrl, s] { intact += receive_pattern(ctrl, 2 * s + 1); });
      }
    }
    EXPECT_EQ(intact.load(), 2 * kLoadSessions);
    EXPECT_EQ(gateway.state().devices.size(), kLoadHosts) << "no host was lost to the load";
  }
  EXPECT_TRUE(eventually([&] { return gateway.state().pending.size() == 0; }, kWait));
  // Relay buffers and queued frames are given back: within 32 MiB of the baseline (the
  // sessions moved 1600 MiB).
  EXPECT_TRUE(eventually(
      [&] { return ov::testsupport::heap_in_use() < baseline + 32 * 1024 * 1024; }, kWait))
      << "baseline " << baseline / 1024 << " KiB, now " << ov::testsupport::heap_in_use() / 1024
      << " KiB";

  // The silent half is reaped, never before the silence limit has passed since its last
  // beat, and the rest stays. How long after the limit is a figure: a loaded machine delays
  // the reaper's rounds.
  silent = true;
  ASSERT_TRUE(eventually([&] { return gateway.state().devices.size() == kLoadHosts / 2; },
                         kLoadSilence + kReapSlack))
      << gateway.state().devices.size() << " hosts registered";
  const auto reaped = Clock::now();
  const Clock::time_point last_beat_to_silent{Clock::duration{last_loud_round.load()}};
  const auto took = reaped - last_beat_to_silent;
  EXPECT_GE(took, kLoadSilence);
  std::printf(
      "heap in use: %zu KiB before the sessions, %zu KiB after; silent half reaped %lld ms after "
      "its last beat (limit %lld ms)\n",
      baseline / 1024, ov::testsupport::heap_in_use() / 1024,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kLoadSilence).count()));
  for (std::uint32_t id = 1; id <= kLoadHosts / 2; ++id) {
    EXPECT_TRUE(gateway.state().devices.route(id)) << id;
  }
}

TEST(GatewayLoadTest, ListingsAreAnsweredWhileFiftySignInsRun) {
  log::testing::Capture quiet("ov_gateway", spdlog::level::warn);
  testsupport::ScratchDir dir;
  auto opened = Store::open((dir.path() / "gateway.db").string());
  ASSERT_TRUE(opened);
  auto store = std::make_shared<const Store>(std::move(*opened));
  ASSERT_TRUE(store->add_user("many", "many-pass", "operator"));
  GatewayOptions options = load_options();
  options.store = store;
  // The load of the checks is measured here, not guessing: no failure holds a check back.
  options.limits.sign_in.free_failures = 1000;
  GatewayUnderTest gateway(options);
  auto host = register_host(gateway, 9);
  auto probe = gateway.connect();

  std::vector<std::unique_ptr<RawPeer>> signers;
  for (int i = 0; i < 50; ++i) {
    signers.push_back(gateway.connect());
    ASSERT_TRUE(signers.back()->send(
        protocol::make_frame(protocol::LoginReq{"many", i % 2 ? "many-pass" : "wrong-pass"})));
  }
  // While the checks run (they take seconds in all), the loop answers at once: every listing
  // is answered while most sign-ins are still being checked. A loop that waited behind the
  // checks would answer its first listing only once nearly all of them had started. How
  // long a listing takes meanwhile is a figure, not a check: a busy machine slows it.
  std::chrono::steady_clock::duration worst{};
  int answered = 0;
  const auto started = std::chrono::steady_clock::now();
  for (; answered < 20; ++answered) {
    ASSERT_TRUE(host->send(protocol::make_frame(protocol::Heartbeat{1})));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(probe->send(list_frame(admin_token())));
    ASSERT_TRUE(next_frame_of(*probe, FrameType::DeviceList));
    worst = std::max(worst, std::chrono::steady_clock::now() - asked);
  }
  const std::size_t signed_in_meanwhile = std::count_if(
      signers.begin(), signers.end(), [](const auto& signer) { return readable(signer->fd()); });
  EXPECT_LT(signed_in_meanwhile, signers.size() / 2)
      << "the listings were answered only after most sign-ins";
  std::size_t signed_in = 0;
  for (auto& signer : signers) {
    auto ack = next_frame_of(*signer, FrameType::LoginAck, std::chrono::seconds(60));
    ASSERT_TRUE(ack);
    signed_in += ack->payload.size() == 38;
  }
  const auto all = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(signed_in, 25u);
  std::printf("50 sign-ins: %.2f s; slowest of %d listings meanwhile: %.1f ms\n",
              std::chrono::duration<double>(all).count(), answered,
              std::chrono::duration<double, std::milli>(worst).count());
}

}  // namespace
}  // namespace ov::gateway
