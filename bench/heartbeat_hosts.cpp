/*
 * Runs the hosts' side of the heartbeats scenario: it reads the port, window and groups from
 * `args`, registers every host over a raw connection in batches, hands the sockets that registered
 * to a HeartbeatLoad and prints the beats of the window. Hosts are numbered on across the groups
 * in order, so a host's index fixes its device number, its address (ten to an address) and its
 * slot in the registered peers.
 */
#include "bench/heartbeat_hosts.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "bench/connection_holders.h"
#include "bench/heartbeat_load.h"
#include "crypto/hash.h"
#include "gateway/tests/gateway_fixture.h"
#include "tests/support/raw_peer.h"

namespace ov::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Hosts that beat every `period`, ten from each of `addresses` addresses.
struct Beating {
  int addresses = 0;
  Clock::duration period{};
};

// Takes only a whole positive decimal: "30s", "0", "-5" or a number past `long` give nullopt.
std::optional<long> number(std::string_view text) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

/// "ADDRESSES:PERIOD_MS", at most 1,000 addresses (the /24s host_address has).
std::optional<Beating> beating(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto addresses = number(text.substr(0, colon));
  const auto period = number(text.substr(colon + 1));
  // 1,000 addresses is where host_address runs out: n = 999 gives 127.14.199.1.
  if (!addresses || !period || *addresses > 1000) return std::nullopt;
  return Beating{static_cast<int>(*addresses), std::chrono::milliseconds(*period)};
}

/// `count` hosts registered from their addresses with the gateway on 127.0.0.1:`port`, 500 at
/// a time (well within what may wait unproven at once). A null where a host did not register.
std::vector<std::unique_ptr<testsupport::RawPeer>> register_hosts(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<testsupport::RawPeer>> hosts(static_cast<std::size_t>(count));
  constexpr int kBatch = 500;
  // A batch's registrations all go out before any ack is read, so at most 500 hosts wait unproven
  // at once.
  for (int first = 0; first < count; first += kBatch) {
    const int end = std::min(count, first + kBatch);
    for (int host = first; host < end; ++host) {
      const std::uint32_t device = kFirstHostDevice + static_cast<std::uint32_t>(host);
      try {
        auto peer = std::make_unique<testsupport::RawPeer>(
            port, host_address(host / kHostsPerAddress).c_str());
        if (peer->send(gateway::testing::register_frame(device, host_device_key(device)))) {
          hosts[static_cast<std::size_t>(host)] = std::move(peer);
        }
      } catch (const std::exception&) {
      }
    }
    for (int host = first; host < end; ++host) {
      auto& peer = hosts[static_cast<std::size_t>(host)];
      if (!peer) continue;
      auto ack = peer->read_frame(30000ms);
      // Only a RegisterAck whose first payload byte is 0 counts; any other frame, or none within
      // 30 s, leaves a null.
      if (!ack || ack->frame_type != protocol::FrameType::RegisterAck || ack->payload.empty() ||
          ack->payload[0] != 0) {
        peer.reset();
      }
    }
  }
  return hosts;
}

}  // namespace

// Two hundred /24s to each second octet: n = 201 gives 127.11.1.1.
std::string host_address(int n) { return fmt::format("127.{}.{}.1", 10 + n / 200, n % 200); }

Bytes32 host_device_key(std::uint32_t device) {
  return crypto::sha256(fmt::format("bench-host-{}", device));
}

int heartbeat_hosts(const std::vector<std::string>& args) {
  // More than two arguments means at least one group follows the port and the window.
  const auto port = args.size() > 2 ? number(args[0]) : std::nullopt;
  const auto window = args.size() > 2 ? number(args[1]) : std::nullopt;
  std::vector<Beating> groups;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (auto group = beating(args[i])) groups.push_back(*group);
  }
  // A group that `beating` rejected makes `groups` shorter than the arguments, so it fails here
  // too.
  if (!port || *port > 65535 || !window || groups.size() + 2 != args.size()) {
    std::fprintf(stderr, "%s: PORT WINDOW_S ADDRESSES:PERIOD_MS...\n", kHeartbeatHostsMode.data());
    return 2;
  }
  int count = 0;
  for (const Beating& group : groups) count += group.addresses * kHostsPerAddress;
  if (count > 1000 * kHostsPerAddress ||
      !raise_descriptors(kHeartbeatHostsMode.data(), static_cast<rlim_t>(count) + 100)) {
    return 2;
  }
  const Clock::time_point registering = Clock::now();
  const auto peers = register_hosts(static_cast<std::uint16_t>(*port), count);
  std::vector<HeartbeatLoad::Host> hosts;
  int host = 0;
  for (const Beating& group : groups) {
    // `host` runs on across the groups, in the same order register_hosts numbered them.
    for (int n = 0; n < group.addresses * kHostsPerAddress; ++n, ++host) {
      if (const auto& peer = peers[static_cast<std::size_t>(host)]) {
        hosts.push_back({peer->fd(), group.period});
      }
    }
  }
  std::printf("registered %zu of %d in %.1f s\n", hosts.size(), count,
              std::chrono::duration<double>(Clock::now() - registering).count());
  std::fflush(stdout);
  HeartbeatLoad load(hosts);
  // The first beats of the slow ones are spread over their period: the window starts once
  // every group beats at its pace.
  std::this_thread::sleep_for(5s);
  // These counts are taken after the 5 s ramp, so the window's figures leave out the first beats.
  const long sent = load.sent();
  const long unsent = load.unsent();
  std::printf("window started\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(*window));
  std::printf("window ended: sent %ld unsent %ld closed %ld late_ms %.1f\n", load.sent() - sent,
              load.unsent() - unsent, load.closed(), load.latest_ms());
  std::fflush(stdout);
  // The process never returns: leaving would destroy `load` and close every connection, while the
  // hosts must beat on until the process is ended.
  for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace ov::bench
