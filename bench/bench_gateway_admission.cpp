// What a patient attacker holds of a gateway: a real gateway with a database in this
// process, production timers and bounds, attacked over loopback from many 127.x addresses.
// Printed first (alone with the argument "idle-bridges"): signed-in users' idle bridges, 3
// users at a descriptor limit of 1024 and 50 at 8192, each asking sessions to a first-use host
// of its own that answers OK and attaches, then silence: sessions in progress per user, the
// gateway's descriptors and accept pauses, and whether another user signs in. Then: what one
// device registered on first use makes when its key is registered again from one address, 4
// connections at a time for 30 s (rows, lines, whether it stays listed); one user's correct
// sign-ins repeated for 60 s (tokens left, rows, lines; these two alone with
// OV_BENCH_WRITES_ONLY set); sign-ins from a fresh address while 40 addresses hold 64 silent (or
// half-sent) connections each and reopen any that close; what one token's silent connections
// hold and how long another user's sign-in takes beside them; what one address holds when it
// registers one known device again and again on 1500
// connections, and sign-ins beside it; how soon the old connection of a host that registers again
// after its link was cut ends; sign-ins while 17 addresses keep 64 connections each guessing a
// locked-out user's password; device rows and database growth after 500 first-use registrations
// from one address; log lines after 10,000 frames a connection that only make warnings; what one
// signed-in user's connection requests as fast as one connection sends them make in 20 s (session
// and audit rows, log lines) while another user signs in, with a host that never answers and with
// one that answers and never attaches; and what two accounts with 256 connections each that never
// read their device lists hold (the gateway's resident memory and heap, the kernel's memory of
// its sockets and of the clients'). Then, from many networks at once (IPv6, in a network
// namespace of the program's own where all of 2001:db8::/32 is local): 4,200 first-use
// registrations from the /64s of one /48 and whether new hosts elsewhere still register; the
// log lines and audit rows of 10,000 bad bridge attaches and of 2,000 wrong passwords, each
// from a /64 of its own; sign-ins from IPv4 and from another /48 while 2,000 /64s of one /48
// hold one connection each that guesses a password after every answer; sign-ins from an
// address behind which 64 hosts taken on trust hold its share; and the log lines of 2,000
// strangers' connections to a real host run. tests/ assert what must hold on any
// machine; times are here.
//
// A plain program, run by scripts/bench; `bench_gateway_admission sites` runs only the
// guessing /48 and the hosts taken on trust behind one address (in its network namespace).
//
// The gateway at its own scale, each alone with its argument and not in the default run, which
// they would make seven or eight minutes longer (heartbeats about three, fresh networks about
// three, known pairs, same site, crowd and one account one or two each):
// `bench_gateway_admission heartbeats`: 1,000 hosts beating every second and 2,000 every 30 s,
// then 10,000 every 30 s, ten from each address, each address a /24 of its own, every host
// proven (its device row and key written beforehand) and run by a process of its own (this
// program again); for a minute each, the store's commits a second and the waits of a device
// list every second, a sign-in every 2 s and an `ovalink controller login` every 2 s.
// `bench_gateway_admission known-pairs`: one connection from each of 200 IPv4 /24s and 200
// IPv6 /48s sending a sign-in under a name never tried after every answer; meanwhile 20
// sign-ins of alice from the /24 she signed in from before and 20 of bob, each from a /24
// never seen, and the flood's answers a second.
// `bench_gateway_admission same-site`: alice signed in before from 127.0.30.1 and
// 2001:db8:aa:1::1; 80 connections guess her password, each guess from an address of her /24
// or a /64 of her /48 she never used; meanwhile 20 sign-ins of alice from each of her two
// addresses and 20 from new addresses of her site.
// `bench_gateway_admission crowd`: one connection from each of 100 /24s of one /16 and 300 /48s
// of one /32 guessing under a name never tried after every answer, then 400 connections each
// taking a /48 never seen of one /32 (half of them the next /24 of one /16) for every guess;
// beside each, 20 sign-ins of carol, each from a /24 never seen of another /16.
// `bench_gateway_admission fresh-networks` (in its network namespace only): 32, then 200
// connections each taking a /32 never seen of fd00::/8 for every guess under a name never
// tried; in each, one wrong guess from 127.9.1.200, and a while later 20 users who never signed
// in, each from another address of 127.9.1.0/24, one a second (with 200, beside them 20 more,
// each from a /16 never seen), and the flood's answers a second.
// `bench_gateway_admission one-account`: mallory, who signed in before from 127.0.40.1-16,
// signs in again after every answer on 3 connections from each; meanwhile 20 sign-ins of alice
// from 127.0.30.1, where she signed in before, 20 from new addresses of its /24 and 20 of
// carol, each from a /24 never seen, and mallory's answers a second.

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/connection_holders.h"
#include "bench/gateway_bench_support.h"
#include "bench/gateway_scale_scenarios.h"
#include "bench/heartbeat_hosts.h"
#include "crypto/credential.h"
#include "crypto/hash.h"
#include "crypto/x25519.h"
#include "gateway/server/failure_audit_rows.h"
#include "gateway/tests/gateway_fixture.h"
#include "log/log.h"
#include "log/testing.h"
#include "protocol/handshake_payloads.h"
#include "runtime/runtime.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/host_under_test.h"
#include "tests/support/log_count.h"
#include "tests/support/peer_flood.h"
#include "tests/support/process_usage.h"
#include "tests/support/raw_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace ov::gateway::testing;
using ov::bench::addresses;
using ov::bench::bench_options;
using ov::bench::gateway_with_users;
using ov::bench::Holders;
using ov::bench::in_private_network;
using ov::bench::ms;
using ov::bench::private_network;
using ov::protocol::FrameType;

/// `count` sign-ins of `user` from `source` (IPv4, or IPv6 to a gateway listening on ::), one
/// after the other: how many succeeded within 3 s, and the slowest (a failure counts as its
/// wait).
void sign_ins(const GatewayUnderTest& gateway, const std::string& source, const std::string& user,
              const std::string& password, const char* what, int count = 10) {
  int ok = 0;
  Clock::duration slowest{};
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    try {
      auto peer = source.find(':') == std::string::npos ? connect_from(gateway, source)
                                                        : connect_v6_from(gateway, source);
      if (peer->send(ov::protocol::make_frame(ov::protocol::LoginReq{user, password}))) {
        auto frame = peer->read_frame(10000ms);
        if (frame && frame->frame_type == FrameType::LoginAck && !frame->payload.empty() &&
            frame->payload[0] == 0 && Clock::now() - started < 3s) {
          ++ok;
        }
      }
    } catch (const std::exception&) {
    }
    slowest = std::max(slowest, Clock::now() - started);
  }
  std::printf("  %-52s %2d of %d sign-ins within 3 s, slowest %8.1f ms\n", what, ok, count,
              ms(slowest));
}

/// The token `user` gets by signing in from 127.0.0.1.
ov::Bytes32 token_of(const GatewayUnderTest& gateway, const std::string& user,
                     const std::string& password) {
  auto peer = gateway.connect();
  auto ack = sign_in(*peer, user, password);
  return ack && ack->token ? *ack->token : ov::Bytes32{};
}

/// Connections from `sources` × `each`, each sending a ListDevices with `token` and then
/// nothing; how many the gateway still holds after a while.
std::size_t held_with_token(const GatewayUnderTest& gateway,
                            const std::vector<std::string>& sources, int each,
                            const ov::Bytes32& token, ov::testsupport::Sockets& into) {
  const ov::Bytes list = list_frame(token).encode();
  std::vector<int> fds;
  for (const std::string& source : sources) {
    for (int i = 0; i < each; ++i) {
      const int fd = ov::testsupport::connect_loopback(gateway.port(), source.c_str());
      if (fd < 0) continue;
      (void)::send(fd, list.data(), list.size(), MSG_NOSIGNAL);
      into.add(fd);
      fds.push_back(fd);
    }
  }
  std::this_thread::sleep_for(2s);
  std::size_t held = 0;
  for (int fd : fds) {
    char drop[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT)) > 0) {
    }
    held += got < 0 && errno == EAGAIN ? 1 : 0;
  }
  return held;
}

/// The kernel's memory of this process's sockets (received and queued bytes, SO_MEMINFO):
/// those in `clients` (the attackers' ends on loopback) apart from the rest (the gateway's).
struct KernelBytes {
  std::size_t gateway = 0;
  std::size_t clients = 0;
};

KernelBytes kernel_bytes(const std::set<int>& clients) {
  KernelBytes out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) != 0) continue;
    const std::size_t bytes =
        std::size_t{info[SK_MEMINFO_RMEM_ALLOC]} + info[SK_MEMINFO_WMEM_QUEUED];
    (clients.contains(fd) ? out.clients : out.gateway) += bytes;
  }
  return out;
}

/// The machine's TCP memory in pages (/proc/net/sockstat "mem"): every process's sockets.
long tcp_pages() {
  std::ifstream sockstat("/proc/net/sockstat");
  std::string line;
  while (std::getline(sockstat, line)) {
    if (!line.starts_with("TCP:")) continue;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      if (word == "mem" && words >> word) return std::stol(word);
    }
  }
  return -1;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

/// Row counts of the store: sessions and audit events.
std::pair<std::size_t, std::size_t> store_rows(const ov::gateway::Store& store) {
  auto sessions = store.recent_sessions(-1);
  auto audit = store.recent_audit(-1);
  return {sessions ? sessions->size() : 0, audit ? audit->size() : 0};
}

/// Reads what `fd` receives until its end, counting the statuses of its ConnectAcks (4: 4 or
/// more).
void count_connect_acks(int fd, std::array<std::atomic<long>, 5>& statuses) {
  ov::Bytes buffer;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) return;
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
    std::size_t at = 0;
    while (buffer.size() - at >= ov::protocol::kFrameHeaderLen) {
      auto header = ov::protocol::parse_header(
          std::span<const std::uint8_t, ov::protocol::kFrameHeaderLen>(buffer.data() + at, 8));
      if (!header) return;
      const std::size_t whole = ov::protocol::kFrameHeaderLen + header->payload_len;
      if (buffer.size() - at < whole) break;
      if (header->type == FrameType::ConnectAck && header->payload_len >= 5) {
        ++statuses[std::min<std::size_t>(buffer[at + ov::protocol::kFrameHeaderLen + 4], 4)];
      }
      at += whole;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

/// One signed-in user (`token`) sends ConnectReq to its own first-use host as fast as one
/// connection can for `length`, reading every answer; `another` signs in every 4 s meanwhile.
void connect_flood(const GatewayUnderTest& gateway, const ov::gateway::Store& store,
                   const ov::Bytes32& token, bool answering, std::uint32_t device,
                   Clock::duration length) {
  auto host = connect_from(gateway, answering ? "127.0.7.2" : "127.0.7.1");
  if (!host->send(register_frame(device, ov::crypto::sha256(std::to_string(device)))) ||
      !host->read_frame(10000ms)) {
    std::printf("  connection requests: the host did not register\n");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread host_side([&] {
    while (!stop) {
      auto frame = host->read_frame(200ms);
      if (!frame || !answering || frame->frame_type != FrameType::ConnectRelay) continue;
      auto relay = ov::protocol::ConnectRelay::decode(frame->payload);
      if (relay) {
        (void)host->send(
            ov::protocol::make_frame(ov::protocol::ConnectAck{relay->session_id, 0, std::nullopt}));
      }
    }
  });
  const auto [sessions_before, audit_before] = store_rows(store);
  ov::log::testing::Capture lines("ov_gateway", spdlog::level::info);
  std::atomic<long> sent{0};
  std::atomic<long> connections{0};
  std::array<std::atomic<long>, 5> statuses{};
  const auto until = Clock::now() + length;
  // One connection at a time, reopened when the gateway closes it, as an attacker would.
  std::thread flooder([&] {
    const ov::Bytes one = connect_req_frame(device, token).encode();
    ov::Bytes batch;
    for (int i = 0; i < 64; ++i) batch.insert(batch.end(), one.begin(), one.end());
    while (Clock::now() < until) {
      const int fd = ov::testsupport::connect_loopback(gateway.port(), "127.0.7.3");
      if (fd < 0) break;
      // A connection the gateway closed may leave a send waiting on a closed window for a
      // minute (loopback's zero-window probes): a second without progress ends it.
      const timeval second{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
      ++connections;
      std::thread answers([fd, &statuses] { count_connect_acks(fd, statuses); });
      while (Clock::now() < until && ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) ==
                                         static_cast<ssize_t>(batch.size())) {
        sent += 64;
      }
      ::shutdown(fd, SHUT_RDWR);
      answers.join();
      ::close(fd);
    }
  });
  const auto started = Clock::now();
  Clock::duration slowest{};
  int signed_in = 0;
  int tries = 0;
  while (Clock::now() - started < length) {
    const auto asked = Clock::now();
    auto other = connect_from(gateway, "127.0.9.5");
    auto ack = sign_in(*other, "bob", "bob-pass");
    ++tries;
    signed_in += ack && ack->status == 0 ? 1 : 0;
    slowest = std::max(slowest, Clock::now() - asked);
    std::this_thread::sleep_for(4s - std::min<Clock::duration>(4s, Clock::now() - asked));
  }
  flooder.join();
  stop = true;
  host_side.join();
  const auto [sessions_after, audit_after] = store_rows(store);
  std::printf(
      "  one user's ConnectReq as fast as one connection sends, %.0f s, host %s:\n"
      "    %ld sent on %ld connections; answered: %ld ok, %ld refused, %ld offline/timed out, "
      "%ld busy;\n"
      "    session rows %+ld, audit rows %+ld, log lines %zu; another user: %d of %d sign-ins, "
      "slowest %.1f ms\n",
      std::chrono::duration<double>(length).count(),
      answering ? "answering OK, never attaching" : "never answering", sent.load(),
      connections.load(), statuses[0].load(), statuses[1].load(), statuses[2].load(),
      statuses[3].load(), static_cast<long>(sessions_after) - static_cast<long>(sessions_before),
      static_cast<long>(audit_after) - static_cast<long>(audit_before), lines.texts().size(),
      signed_in, tries, ms(slowest));
}

/// `per_account` connections for each token, each sending `asks` ListDevices at once and never
/// reading; what the gateway and the kernel hold every 10 s for `length`.
void never_read(const GatewayUnderTest& gateway, const std::vector<ov::Bytes32>& tokens,
                int per_account, int asks, Clock::duration length) {
  std::vector<std::unique_ptr<ov::testsupport::RawPeer>> hosts;
  for (std::uint32_t id = 400001; id <= 400100; ++id) {
    hosts.push_back(connect_from(gateway, "127.0.8.100"));
    (void)hosts.back()->send(register_frame(id, host_key(), std::string(250, 'n')));
    (void)hosts.back()->read_frame(10000ms);
  }
  std::size_t list_bytes = 0;
  {
    auto reading = connect_from(gateway, "127.0.8.99");
    (void)reading->send(list_frame(tokens[0]));
    if (auto list = reading->read_frame(10000ms)) list_bytes = list->payload.size();
  }
  std::this_thread::sleep_for(1s);
  ov::testsupport::Sockets held;
  std::set<int> clients;
  const auto before_kernel = kernel_bytes(clients);
  const std::size_t before_rss = ov::testsupport::resident_bytes(::getpid());
  const std::size_t before_heap = ov::testsupport::heap_in_use();
  const long before_pages = tcp_pages();
  const long page = ::sysconf(_SC_PAGESIZE);
  std::printf(
      "  %zu accounts x %d connections asking %d device lists each (%zu B a list), never "
      "reading:\n",
      tokens.size(), per_account, asks, list_bytes);
  for (std::size_t a = 0; a < tokens.size(); ++a) {
    const ov::Bytes one = list_frame(tokens[a]).encode();
    ov::Bytes all;
    for (int i = 0; i < asks; ++i) all.insert(all.end(), one.begin(), one.end());
    for (int c = 0; c < per_account; ++c) {
      // Eight addresses an account: within what one address may have unproven at once.
      const std::string source = "127.0.8." + std::to_string(a * 8 + c % 8 + 1);
      const int fd = ov::testsupport::connect_loopback(gateway.port(), source.c_str());
      if (fd < 0) continue;
      (void)::send(fd, all.data(), all.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      held.add(fd);
      clients.insert(fd);
    }
  }
  const auto started = Clock::now();
  for (auto next = started + 10s; next <= started + length; next += 10s) {
    std::this_thread::sleep_until(next);
    std::size_t open = 0;
    for (int fd : clients) {
      pollfd p{fd, POLLRDHUP, 0};
      open += ::poll(&p, 1, 0) == 0 ? 1 : 0;
    }
    const KernelBytes kernel = kernel_bytes(clients);
    std::printf(
        "    at %2.0f s: %zu connections open; gateway resident %+.1f MiB, heap %+.1f MiB, its "
        "sockets %.1f MiB; the clients' sockets %.1f MiB; machine TCP memory %+.1f MiB\n",
        std::chrono::duration<double>(next - started).count(), open,
        mib(static_cast<double>(ov::testsupport::resident_bytes(::getpid())) -
            static_cast<double>(before_rss)),
        mib(static_cast<double>(ov::testsupport::heap_in_use()) - static_cast<double>(before_heap)),
        mib(static_cast<double>(kernel.gateway) - static_cast<double>(before_kernel.gateway)),
        mib(static_cast<double>(kernel.clients)),
        mib(static_cast<double>((tcp_pages() - before_pages) * page)));
  }
}

/// The session the gateway answers a request of `token`'s user for `device` on `controller`
/// with, `host` answering OK when the request reaches it: 0 when none comes (refused, or not
/// answered within 5 s).
std::uint32_t session_for(ov::testsupport::RawPeer& controller, ov::testsupport::RawPeer& host,
                          std::uint32_t device, const ov::Bytes32& token) {
  if (!controller.send(connect_req_frame(device, token))) return 0;
  pollfd heard[2] = {{controller.fd(), POLLIN, 0}, {host.fd(), POLLIN, 0}};
  if (::poll(heard, 2, 5000) <= 0) return 0;
  if ((heard[1].revents & POLLIN) != 0) {
    auto relay = next_frame_of(host, FrameType::ConnectRelay, 5000ms);
    if (!relay) return 0;
    auto asked = ov::protocol::ConnectRelay::decode(relay->payload);
    if (!asked) return 0;
    (void)host.send(
        ov::protocol::make_frame(ov::protocol::ConnectAck{asked->session_id, 0, std::nullopt}));
  }
  auto ack = next_frame_of(controller, FrameType::ConnectAck, 5000ms);
  if (!ack) return 0;
  auto answer = ov::protocol::ConnectAck::decode(ack->payload);
  return answer && answer->status == 0 ? answer->session_id : 0;
}

/// `users` signed-in users, each asking for sessions to a first-use host of its own as fast
/// as it may, on a control connection a request (kept open, as a patient attacker's are); the
/// host answers OK, both sides attach, then nothing is sent. A gateway whose bounds come from
/// a descriptor limit of `limit` (its ledger's; this process may open more, for the clients).
/// After `length`: the sessions in progress per user, the gateway's open descriptors and its
/// accept pauses, and 5 sign-ins of another user.
void idle_bridges(const std::filesystem::path& dir, int users, rlim_t limit,
                  Clock::duration length) {
  const std::string db = (dir / fmt::format("idle-bridges-{}.db", limit)).string();
  std::vector<ov::Bytes32> tokens;
  {
    auto store = ov::gateway::Store::open(db);
    if (!store || !store->add_user("bob", "bob-pass", "operator")) return;
    for (int u = 1; u <= users; ++u) {
      auto id = store->add_user(fmt::format("user{}", u), "pass", "operator");
      if (!id || !store->grant(*id, 1, 2)) return;
      auto token = store->issue_token(*id);
      if (!token) return;
      ov::Bytes32 bytes{};
      std::ranges::copy(token->bytes(), bytes.begin());
      tokens.push_back(bytes);
    }
  }
  // Every user's host comes from 127.0.20.0/24 and registers on first use: the site's quota
  // takes them all.
  ov::gateway::GatewayLimits limits;
  limits.first_use_site_registrations = static_cast<std::size_t>(users);
  GatewayOptions options = bench_options(db, limits);
  std::optional<GatewayUnderTest> built;
  {
    // The gateway's bounds as a process with this descriptor limit has them.
    const ov::testsupport::ScopedDescriptorLimit lowered(limit);
    built.emplace(options);
  }
  GatewayUnderTest& gateway = *built;
  const auto& counts = *gateway.state().connections;
  ov::log::testing::Capture lines("ov_gateway", spdlog::level::info);
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  std::vector<std::vector<std::unique_ptr<ov::testsupport::RawPeer>>> held(tokens.size());
  for (std::size_t u = 0; u < tokens.size(); ++u) {
    attackers.emplace_back([&, u] {
      const std::string hosts = fmt::format("127.0.20.{}", u + 1);
      const std::string controllers = fmt::format("127.0.21.{}", u + 1);
      const auto device = static_cast<std::uint32_t>(500001 + u);
      const ov::Bytes32 key = ov::crypto::sha256(std::to_string(device));
      auto& mine = held[u];
      try {
        auto host = connect_from(gateway, hosts);
        if (!host->send(register_frame(device, key)) || !host->read_frame(10000ms)) return;
        while (!stop) {
          auto controller = connect_from(gateway, controllers);
          const std::uint32_t session = session_for(*controller, *host, device, tokens[u]);
          if (session == 0) {
            std::this_thread::sleep_for(50ms);
            continue;
          }
          auto ctrl_side = connect_from(gateway, controllers);
          auto host_side = connect_from(gateway, hosts);
          (void)ctrl_side->send(attach_frame(session, 1, tokens[u]));
          (void)host_side->send(attach_frame(session, 2, key));
          mine.push_back(std::move(controller));
          mine.push_back(std::move(ctrl_side));
          mine.push_back(std::move(host_side));
        }
        mine.push_back(std::move(host));
      } catch (const std::exception&) {
      }
    });
  }
  std::this_thread::sleep_for(length);
  std::map<std::int64_t, int> in_progress;
  if (auto sessions = options.store->recent_sessions(-1)) {
    for (const auto& row : *sessions) {
      if (!row.ended_at) ++in_progress[row.user_id];
    }
  }
  int most = 0;
  int all = 0;
  for (const auto& [user, count] : in_progress) {
    most = std::max(most, count);
    all += count;
  }
  std::printf(
      "  %d users' idle bridges at a descriptor limit of %llu (%zu places) for %.0f s:\n"
      "    sessions in progress: %d in all, at most %d a user; the gateway holds %zu "
      "descriptors of %zu; %zu accept pause/resume lines\n",
      users, static_cast<unsigned long long>(limit), counts.bounds().open,
      std::chrono::duration<double>(length).count(), all, most, counts.open(), counts.bounds().open,
      ov::testsupport::count_containing(lines, "网关暂停接受新连接") +
          ov::testsupport::count_containing(lines, "网关恢复接受新连接"));
  sign_ins(gateway, "127.0.22.1", "bob", "bob-pass", "    another user beside them:", 5);
  stop = true;
  for (auto& attacker : attackers) attacker.join();
}

/// Audit rows in the database now.
long audit_rows(const std::string& db) {
  auto store = ov::gateway::Store::open(db);
  if (!store) return -1;
  auto rows = store->recent_audit(-1);
  return rows ? static_cast<long>(rows->size()) : -1;
}

/// Whether `device` is among the devices `list` names.
bool lists_device(const ov::protocol::Frame& list, std::uint32_t device) {
  auto decoded = ov::protocol::DeviceList::decode(list.payload);
  return decoded && std::ranges::any_of(decoded->entries, [device](const auto& entry) {
           return entry.device_id == device;
         });
}

/// One device registered on first use and kept connected, then its key registered again
/// from one address, 4 connections at a time for `length`, each opened, registering once and
/// closed as soon as it is answered: the Registers sent and served, the audit rows and log
/// lines they make (summaries included), and how often a device list taken every 600 ms (as
/// often as an administrator's requests are served) showed the device. A gateway and database
/// of its own.
void registration_churn(const std::filesystem::path& dir, Clock::duration length) {
  const std::string db = (dir / "churn.db").string();
  GatewayOptions options = bench_options(db);
  GatewayUnderTest gateway(options);
  constexpr std::uint32_t kDevice = 515151;
  const ov::Bytes32 key = ov::crypto::sha256(std::string("made-up-key-515151"));
  auto device = connect_from(gateway, "127.0.14.1");
  if (!device->send(register_frame(kDevice, key)) || !device->read_frame(10000ms)) {
    std::printf("  registration churn: the device did not register\n");
    return;
  }
  std::this_thread::sleep_for(200ms);
  const long rows_before = audit_rows(db);
  ov::log::testing::Capture lines("ov_gateway", spdlog::level::info);
  std::atomic<long> sent{0};
  std::atomic<long> served{0};
  const auto until = Clock::now() + length;
  const ov::Bytes again = register_frame(kDevice, key).encode();
  std::vector<std::thread> churners;
  for (int i = 0; i < 4; ++i) {
    churners.emplace_back([&] {
      while (Clock::now() < until) {
        const int fd = ov::testsupport::connect_loopback(gateway.port(), "127.0.14.2");
        if (fd < 0) continue;
        auto peer = ov::testsupport::RawPeer::adopt(fd);
        if (!peer->send_bytes(again)) continue;
        ++sent;
        auto ack = peer->read_frame(2000ms);
        if (ack && ack->frame_type == FrameType::RegisterAck && !ack->payload.empty() &&
            ack->payload[0] == 0) {
          ++served;
        }
      }
    });
  }
  int samples = 0;
  int listed = 0;
  auto watcher = connect_from(gateway, "127.0.14.3");
  while (Clock::now() < until) {
    std::this_thread::sleep_for(600ms);
    if (!watcher->send(list_frame(admin_token()))) break;
    auto list = watcher->read_frame(5000ms);
    ++samples;
    listed += list && lists_device(*list, kDevice) ? 1 : 0;
    // The device beats as a host does, twice a minute.
    if (samples % 50 == 0) {
      (void)device->send(ov::protocol::Frame{FrameType::Heartbeat, ov::Bytes(4, 0)});
    }
  }
  for (std::thread& churner : churners) churner.join();
  std::this_thread::sleep_for(1s);
  ov::gateway::flush_failure_audit(gateway.state());
  std::printf(
      "  one device's key registered again from one address, 4 connections at a time, %.0f s:\n"
      "    %ld Registers sent, %ld served; audit rows %+ld, log lines %zu (summaries included); "
      "the device listed in %d of %d lists\n",
      std::chrono::duration<double>(length).count(), sent.load(), served.load(),
      audit_rows(db) - rows_before, lines.texts().size(), listed, samples);
}

/// One user's correct sign-ins repeated for `length` on 8 connections from one address, each
/// signing in again as soon as it is answered: the sign-ins answered with a token, how many
/// of those tokens the store still accepts, and the audit rows and log lines they made. A
/// gateway and database of its own.
void sign_in_repeat(const std::filesystem::path& dir, Clock::duration length) {
  const std::string db = (dir / "sign-ins.db").string();
  GatewayOptions options = bench_options(db);
  if (!options.store->add_user("carol", "carol-pass", "operator")) return;
  GatewayUnderTest gateway(options);
  const long rows_before = audit_rows(db);
  ov::log::testing::Capture lines("ov_gateway", spdlog::level::info);
  std::mutex mutex;
  std::vector<ov::Bytes32> tokens;
  std::atomic<long> answered{0};
  const auto until = Clock::now() + length;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      std::unique_ptr<ov::testsupport::RawPeer> peer;
      while (Clock::now() < until) {
        if (!peer) peer = connect_from(gateway, "127.0.15.1");
        auto ack = sign_in(*peer, "carol", "carol-pass");
        if (!ack) {
          peer.reset();
          continue;
        }
        ++answered;
        if (ack->status == 0 && ack->token) {
          std::lock_guard lock(mutex);
          tokens.push_back(*ack->token);
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  std::this_thread::sleep_for(1s);
  ov::gateway::flush_failure_audit(gateway.state());
  long live = 0;
  for (const ov::Bytes32& token : tokens) {
    auto user = options.store->token_user(token);
    live += user && *user ? 1 : 0;
  }
  std::printf(
      "  one user's correct sign-ins on 8 connections from one address, %.0f s: %ld answered, "
      "%zu with a token, %ld of them still accepted; audit rows %+ld, log lines %zu (summaries "
      "included)\n",
      std::chrono::duration<double>(length).count(), answered.load(), tokens.size(), live,
      audit_rows(db) - rows_before, lines.texts().size());
}

/// A connection from the IPv6 address `source` to the gateway (listening on ::), or null.
std::unique_ptr<ov::testsupport::RawPeer> connect_v6(const GatewayUnderTest& gateway,
                                                     const std::string& source) {
  const int fd = ov::testsupport::connect_loopback_v6(gateway.port(), source.c_str());
  return fd < 0 ? nullptr : ov::testsupport::RawPeer::adopt(fd);
}

/// The RegisterAck status of a first-use registration of `device` on `peer`; -1 for none.
int first_use_status(ov::testsupport::RawPeer* peer, std::uint32_t device) {
  if (peer == nullptr ||
      !peer->send(register_frame(device, ov::crypto::sha256(std::to_string(device))))) {
    return -1;
  }
  auto ack = peer->read_frame(10000ms);
  if (!ack || ack->frame_type != FrameType::RegisterAck || ack->payload.empty()) return -1;
  return ack->payload[0];
}

/// 2,000 /64s of one /48, one connection each sending a wrong password for alice and again
/// after each answer, reopened whenever the gateway closes it; meanwhile fresh sign-ins of
/// bob from an IPv4 address and from a /64 of another /48.
void one_guessing_site(const std::filesystem::path& dir) {
  auto [gateway, db] = gateway_with_users(dir, "one-site");
  const auto& counts = *gateway->state().connections;
  std::vector<std::string> networks;
  for (int n = 1; n <= 2000; ++n) networks.push_back(fmt::format("2001:db8:5:{:x}::1", n));
  const auto started = Clock::now();
  ov::bench::Holders guessers(
      gateway->port(), networks, 1,
      ov::protocol::make_frame(ov::protocol::LoginReq{"alice", "wrong"}).encode(), true);
  std::this_thread::sleep_for(5s);
  std::printf(
      "  2,000 /64s of one /48 guessing alice's password, one connection each (site share %zu "
      "of %zu unauthenticated places):\n",
      counts.bounds().unproven_per_site, counts.bounds().unproven);
  sign_ins(*gateway, "127.0.30.1", "bob", "bob-pass", "  bob from 127.0.30.1:");
  sign_ins(*gateway, "2001:db8:6:1::1", "bob", "bob-pass", "  bob from a /64 of another /48:");
  std::printf("    (%ld connections reopened in %.0f s, %llu displaced)\n", guessers.reopened(),
              std::chrono::duration<double>(Clock::now() - started).count(),
              static_cast<unsigned long long>(counts.evicted()));
}

/// 64 hosts taken on trust (first-use registrations) behind one address, as an office that
/// installed 64 new machines behind it over an hour; then sign-ins of alice from that address.
void trusted_hosts_at_one_address(const std::filesystem::path& dir) {
  ov::gateway::GatewayLimits limits;
  limits.first_use_registrations = 64;  // the hour's registrations at once
  limits.first_use_site_registrations = 64;
  auto [gateway, db] = gateway_with_users(dir, "trusted", limits);
  const auto& counts = *gateway->state().connections;
  std::vector<std::unique_ptr<ov::testsupport::RawPeer>> hosts;
  int registered = 0;
  for (std::uint32_t id = 500001; id <= 500064; ++id) {
    hosts.push_back(connect_from(*gateway, "127.0.31.1"));
    registered += first_use_status(hosts.back().get(), id) == 0 ? 1 : 0;
  }
  std::printf("  %d hosts taken on trust behind 127.0.31.1 (its share %zu):\n", registered,
              counts.bounds().unproven_per_source);
  sign_ins(*gateway, "127.0.31.1", "alice", "alice-pass", "  alice from the same address:");
  std::printf("    (%llu connections displaced)\n",
              static_cast<unsigned long long>(counts.evicted()));
}

/// From many networks at once: first-use registrations of one site, bad bridge attaches and
/// wrong passwords, each its own gateway and database.
void many_networks(const std::filesystem::path& dir) {
  const auto fresh_gateway = [&dir](const std::string& name) {
    return gateway_with_users(dir, name);
  };
  {
    auto [gateway, db] = fresh_gateway("first-use");
    const auto started = Clock::now();
    int accepted = 0;
    for (int n = 1; n <= 4200; ++n) {
      auto peer = connect_v6(*gateway, fmt::format("2001:db8:1:{:x}::1", n));
      accepted += first_use_status(peer.get(), 300000 + n) == 0 ? 1 : 0;
    }
    const double took = ms(Clock::now() - started);
    auto fresh_v4 = connect_from(*gateway, "127.0.12.1");
    auto elsewhere = connect_v6(*gateway, "2001:db8:2:1::1");
    const int v4 = first_use_status(fresh_v4.get(), 310001);
    const int v6 = first_use_status(elsewhere.get(), 310002);
    std::printf(
        "  4,200 first-use registrations from the /64s of one /48: %d accepted in %.0f ms; then "
        "a new host from a fresh IPv4 address %s, one from another /48 %s\n",
        accepted, took, v4 == 0 ? "registers" : "is refused", v6 == 0 ? "registers" : "is refused");
  }
  {
    auto [gateway, db] = fresh_gateway("bridge");
    ov::log::testing::Capture lines("ov_gateway", spdlog::level::info);
    const std::vector<ov::protocol::Frame> kinds = {
        {FrameType::BridgeAttach, ov::Bytes(10, 0)},
        attach_frame(77, 1, admin_token("guessed")),
        attach_frame(77, 2, host_key()),
        attach_frame(77, 7, host_key()),
    };
    const auto started = Clock::now();
    int answered = 0;
    for (int n = 1; n <= 10000; ++n) {
      auto peer = connect_v6(*gateway, fmt::format("2001:db8:4:{:x}::1", n));
      if (!peer || !peer->send(kinds[n % kinds.size()])) continue;
      answered += peer->read_frame(5000ms) ? 1 : 0;
    }
    const double took = ms(Clock::now() - started);
    ov::gateway::flush_failure_audit(gateway->state());
    std::printf(
        "  10,000 bad bridge attaches, each from a /64 of its own: %d answered in %.0f ms, "
        "%zu log lines\n",
        answered, took, lines.texts().size());
  }
  {
    auto [gateway, db] = fresh_gateway("guesses");
    const long rows_before = audit_rows(db);
    ov::log::testing::Capture lines("ov_gateway", spdlog::level::info);
    const auto started = Clock::now();
    int refused = 0;
    constexpr int kBatch = 100;
    for (int first = 1; first <= 2000; first += kBatch) {
      std::vector<std::unique_ptr<ov::testsupport::RawPeer>> batch;
      for (int n = first; n < first + kBatch; ++n) {
        auto peer = connect_v6(*gateway, fmt::format("2001:db8:3:{:x}::1", n));
        if (peer && peer->send(ov::protocol::make_frame(
                        ov::protocol::LoginReq{"alice", fmt::format("wrong-{}", n)}))) {
          batch.push_back(std::move(peer));
        }
      }
      for (auto& peer : batch) {
        auto ack = peer->read_frame(30000ms);
        refused += ack && ack->frame_type == FrameType::LoginAck && !ack->payload.empty() &&
                           ack->payload[0] == 1
                       ? 1
                       : 0;
      }
    }
    const double took = ms(Clock::now() - started);
    ov::gateway::flush_failure_audit(gateway->state());
    std::printf(
        "  2,000 wrong passwords, each from a /64 of its own: %d refused in %.0f ms, %zu "
        "log lines, %ld audit rows\n",
        refused, took, lines.texts().size(), audit_rows(db) - rows_before);
  }
}

/// 2,000 strangers' connections to a real host run: closed at once, a Heartbeat first, bytes
/// that are no frame, a v1 hello with a wrong code; each from one of 100 addresses.
void strangers_at_a_host() {
  ov::rt::Runtime runtime;
  ov::log::testing::Capture lines("ov_host", spdlog::level::info);
  ov::testsupport::HostUnderTest host(runtime);
  lines.clear();
  const ov::Bytes beat = ov::protocol::Frame{FrameType::Heartbeat, ov::Bytes(4, 0)}.encode();
  const ov::Bytes garbage{'X', 'X', 1, 33, 0, 0, 0, 0};
  ov::protocol::DirectHello hello{.target_id = host.device_id(),
                                  .credential_key = ov::crypto::key_from_text("Wrong234Code"),
                                  .pubkey = ov::crypto::generate_keypair().public_key};
  const ov::Bytes wrong_v1 = ov::protocol::make_frame(hello).encode();
  const auto started = Clock::now();
  int closed = 0;
  for (int n = 0; n < 2000; ++n) {
    const std::string source = fmt::format("127.0.13.{}", 1 + n % 100);
    const int fd = ov::testsupport::connect_loopback(host.listen_port(), source.c_str());
    if (fd < 0) continue;
    auto peer = ov::testsupport::RawPeer::adopt(fd);
    switch (n % 4) {
      case 0: peer->shutdown_send(); break;
      case 1: (void)peer->send_bytes(beat); break;
      case 2: (void)peer->send_bytes(garbage); break;
      default: (void)peer->send_bytes(wrong_v1); break;
    }
    closed += peer->wait_closed(5000ms) ? 1 : 0;
  }
  const double took = ms(Clock::now() - started);
  std::this_thread::sleep_for(200ms);  // the last connections' lines
  std::printf("  2,000 strangers' connections to a host: %d closed in %.0f ms, %zu log lines\n",
              closed, took, lines.texts().size());
}

/// A new folder for this run's databases.
std::filesystem::path scratch_dir() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench-gateway-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

int measure(bool only_idle_bridges) {
  if (!ov::bench::raise_descriptors("bench_gateway_admission", 20000)) return 1;
  const std::filesystem::path dir = scratch_dir();
  // First, while this process holds few descriptors: the gateways' bounds count them.
  idle_bridges(dir, 3, 1024, 40s);
  idle_bridges(dir, 50, 8192, 40s);
  if (only_idle_bridges) {
    std::filesystem::remove_all(dir);
    return 0;
  }
  const std::string db = (dir / "gateway.db").string();
  {
    auto store = ov::gateway::Store::open(db);
    if (!store || !store->add_user("alice", "alice-pass", "operator") ||
        !store->add_user("bob", "bob-pass", "operator")) {
      std::fprintf(stderr, "bench_gateway_admission: no database at %s\n", db.c_str());
      return 1;
    }
  }
  registration_churn(dir, 30s);
  sign_in_repeat(dir, 60s);
  if (std::getenv("OV_BENCH_WRITES_ONLY") != nullptr) {
    std::filesystem::remove_all(dir);
    return 0;
  }
  GatewayOptions options = bench_options(db);
  GatewayUnderTest gateway(options);
  const auto& counts = *gateway.state().connections;
  std::printf(
      "bench_gateway_admission: gateway on 127.0.0.1, %zu places, %zu unauthenticated, "
      "%zu a source\n",
      counts.bounds().open, counts.bounds().unproven, counts.bounds().unproven_per_source);

  {
    Holders silent(gateway.port(), addresses("127.0.1.", 40), 64, {});
    std::this_thread::sleep_for(1s);
    sign_ins(gateway, "127.0.9.1", "alice", "alice-pass", "40 addresses x 64 silent, reopened:");
    std::printf("    (%ld reopened, %llu evicted)\n", silent.reopened(),
                static_cast<unsigned long long>(counts.evicted()));
  }
  {
    const ov::Bytes whole =
        ov::protocol::make_frame(ov::protocol::LoginReq{std::string(65535, 'u'), "p"}).encode();
    Holders half(gateway.port(), addresses("127.0.2.", 40), 64,
                 ov::Bytes(whole.begin(), whole.begin() + whole.size() / 2));
    std::this_thread::sleep_for(1s);
    sign_ins(gateway, "127.0.9.2", "alice", "alice-pass", "40 addresses x 64 half-sent, reopened:");
  }
  std::this_thread::sleep_for(1s);
  const ov::Bytes32 token = token_of(gateway, "alice", "alice-pass");
  {
    ov::testsupport::Sockets held;
    const std::size_t from_one = held_with_token(gateway, {"127.0.3.1"}, 3000, token, held);
    std::printf("  one token, 3000 silent from one address: %zu held\n", from_one);
    sign_ins(gateway, "127.0.9.3", "bob", "bob-pass", "  another user beside them:");
  }
  {
    ov::testsupport::Sockets held;
    const std::size_t from_many =
        held_with_token(gateway, addresses("127.0.4.", 20), 300, token, held);
    std::printf("  one token, 20 addresses x 300 silent: %zu held\n", from_many);
    sign_ins(gateway, "127.0.9.4", "bob", "bob-pass", "  another user beside them:");
  }
  {
    // One device's key registered again and again from one address, each time on a new
    // connection held open (a first-use registration first, then a known key).
    const ov::Bytes32 key = ov::crypto::sha256(std::string("device-key-424242"));
    {
      auto first = connect_from(gateway, "127.0.7.1");
      (void)first->send(register_frame(424242, key));
      (void)first->read_frame(10000ms);
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t open_before = counts.open();
    Holders again(gateway.port(), {"127.0.7.1"}, 1500, register_frame(424242, key).encode());
    std::this_thread::sleep_for(3s);
    std::printf(
        "  one known device registered again, 1500 connections from one address: the gateway "
        "holds %zu of them (%+ld places in all, %ld reopened)\n",
        counts.held_by("127.0.7.1"),
        static_cast<long>(counts.open()) - static_cast<long>(open_before), again.reopened());
    sign_ins(gateway, "127.0.9.5", "alice", "alice-pass", "  sign-ins beside them:", 5);
  }
  {
    // A host whose link was cut (its old connection says nothing more, closes nothing) and
    // that registers again on a new connection.
    auto old_link = connect_from(gateway, "127.0.7.2");
    (void)old_link->send(register_frame(434343, host_key()));
    (void)old_link->read_frame(10000ms);
    auto new_link = connect_from(gateway, "127.0.7.2");
    const auto registered = Clock::now();
    (void)new_link->send(register_frame(434343, host_key()));
    (void)new_link->read_frame(10000ms);
    const bool ended = old_link->wait_closed(10000ms);
    if (ended) {
      std::printf(
          "  a host registering again after its link was cut: old connection ended "
          "%.1f ms after the new registration\n",
          ms(Clock::now() - registered));
    } else {
      std::printf(
          "  a host registering again after its link was cut: old connection still "
          "open 10 s after the new registration\n");
    }
  }
  {
    // Wrong passwords for one user from 17 addresses, 64 connections each, every answer
    // followed by the next guess: past a few failures each answer waits out a lockout.
    Holders talkers(gateway.port(), addresses("127.0.8.", 17), 64,
                    ov::protocol::make_frame(ov::protocol::LoginReq{"alice", "wrong"}).encode(),
                    true);
    std::this_thread::sleep_for(5s);
    const std::uint64_t evicted = counts.evicted();
    sign_ins(gateway, "127.0.9.6", "alice", "alice-pass", "17 addresses x 64 locked-out talkers:");
    std::printf("    (%ld reopened, %llu evicted meanwhile)\n", talkers.reopened(),
                static_cast<unsigned long long>(counts.evicted() - evicted));
  }
  const auto db_bytes = [&db] {
    std::uintmax_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(db + suffix, ec);
      bytes += ec ? 0 : size;
    }
    return bytes;
  };
  {
    const std::uintmax_t size_before = db_bytes();
    int accepted = 0;
    for (std::uint32_t id = 100000; id < 100500; ++id) {
      ov::Bytes32 key = ov::crypto::sha256(std::to_string(id));
      auto peer = connect_from(gateway, "127.0.5.1");
      if (!peer->send(register_frame(id, key))) continue;
      auto ack = peer->read_frame(10000ms);
      if (ack && ack->frame_type == FrameType::RegisterAck && !ack->payload.empty() &&
          ack->payload[0] == 0) {
        ++accepted;
      }
    }
    std::this_thread::sleep_for(500ms);
    const std::uintmax_t size_after = db_bytes();
    std::printf("  500 first-use registrations from one address: %d accepted, database %+.1f KiB\n",
                accepted,
                (static_cast<double>(size_after) - static_cast<double>(size_before)) / 1024.0);
  }
  {
    ov::log::testing::Capture lines("ov_gateway", spdlog::level::info);
    const auto flood = [&](const ov::protocol::Frame& opening, const ov::protocol::Frame& frame) {
      auto peer = connect_from(gateway, "127.0.6.1");
      (void)peer->send(opening);
      (void)peer->read_frame(2000ms);
      const ov::Bytes bytes = frame.encode();
      ov::Bytes burst;
      for (int i = 0; i < 10000; ++i) burst.insert(burst.end(), bytes.begin(), bytes.end());
      (void)peer->send_bytes(burst);
      (void)peer->wait_closed(3000ms);
    };
    const ov::protocol::Frame nothing{FrameType::Heartbeat, ov::Bytes(4, 0)};
    // Each flood after a first-use registration of a device of its own (a device seen before
    // with its key would be a known one).
    std::uint32_t device = 200000;
    const auto first_use = [&device] {
      ++device;
      return register_frame(device, ov::crypto::sha256(std::to_string(device)));
    };
    flood(nothing, {FrameType::LoginReq, ov::Bytes{1}});
    flood(nothing, {FrameType::ConnectReq, ov::Bytes{1}});
    flood(first_use(), ov::protocol::make_frame(ov::protocol::LoginReq{"a", "b"}));
    flood(first_use(), ov::protocol::make_frame(ov::protocol::ConnectAck{4242, 0, std::nullopt}));
    flood(first_use(), {FrameType::Bridge, ov::Bytes(16, 0)});
    flood(first_use(), {FrameType::ConnectAck, ov::Bytes{1}});
    std::printf("  10,000 frames a connection that only make warnings, six kinds: %zu log lines\n",
                lines.texts().size());
  }
  {
    // Both in full control of the default group, where every device starts.
    (void)options.store->grant(1, 1, 2);  // alice
    (void)options.store->grant(2, 1, 2);  // bob
    const ov::Bytes32 bob_token = token_of(gateway, "bob", "bob-pass");
    connect_flood(gateway, *options.store, token, false, 300001, 20s);
    std::this_thread::sleep_for(15s);  // the flood's sessions end meanwhile
    connect_flood(gateway, *options.store, token, true, 300002, 20s);
    std::this_thread::sleep_for(15s);
    never_read(gateway, {token, bob_token}, 256, 250, 30s);
  }
  if (in_private_network) {
    many_networks(dir);
    one_guessing_site(dir);
    trusted_hosts_at_one_address(dir);
  } else {
    std::printf("  (no network namespace of its own: the floods from many networks are skipped)\n");
  }
  strangers_at_a_host();
  std::filesystem::remove_all(dir);
  return 0;
}

/// `scenario` run in a folder of its own, removed afterwards.
int in_scratch_dir(int (*scenario)(const std::filesystem::path&)) {
  const std::filesystem::path dir = scratch_dir();
  const int code = scenario(dir);
  std::filesystem::remove_all(dir);
  return code;
}

/// Only the guessing /48 and the hosts taken on trust behind one address, in a network
/// namespace of its own.
int measure_sites() {
  if (!ov::bench::raise_descriptors("bench_gateway_admission", 20000)) return 1;
  if (!in_private_network) {
    std::fprintf(stderr, "bench_gateway_admission: no network namespace of its own\n");
    return 1;
  }
  const std::filesystem::path dir = scratch_dir();
  one_guessing_site(dir);
  trusted_hosts_at_one_address(dir);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The heartbeats scenario's hosts, in the scenario's network namespace (not one of their own).
  if (argc > 1 && argv[1] == ov::bench::kHeartbeatHostsMode) {
    return ov::bench::heartbeat_hosts(std::vector<std::string>(argv + 2, argv + argc));
  }
  in_private_network = private_network();
  ::setenv("OV_LOG", "error", 0);
  ov::log::init(ov::log::Console::Stderr);
  // "idle-bridges", "sites", "heartbeats", "known-pairs", "same-site", "crowd",
  // "fresh-networks" or "one-account": those scenarios alone.
  const std::string_view only = argc > 1 ? argv[1] : "";
  try {
    if (only == "sites") return measure_sites();
    if (only == "heartbeats") return in_scratch_dir(ov::bench::heartbeats);
    if (only == "known-pairs") return in_scratch_dir(ov::bench::known_pairs);
    if (only == "same-site") return in_scratch_dir(ov::bench::same_site);
    if (only == "crowd") return in_scratch_dir(ov::bench::crowd);
    if (only == "fresh-networks") return in_scratch_dir(ov::bench::fresh_networks);
    if (only == "one-account") return in_scratch_dir(ov::bench::one_account);
    return measure(only == "idle-bridges");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_gateway_admission: %s\n", e.what());
    return 1;
  }
}
