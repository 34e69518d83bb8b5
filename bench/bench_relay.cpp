// The gateway's bridge relay against a plain splice(2) relay on the same machine in the
// same run: bytes per second through one bridged pair and through 100 pairs at once. Each
// pair carries one direction of bulk data (a writer thread into one side, a reader thread
// out of the other); both relays copy both directions, as a bridge does.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "gateway/tests/gateway_fixture.h"
#include "log/log.h"

namespace {

using ov::gateway::testing::GatewayOptions;
using ov::gateway::testing::GatewayUnderTest;
using ov::testsupport::RawPeer;

constexpr std::size_t kChunk = 256 * 1024;

/// The bytes one pair moves per iteration: the same total for one pair as for 100.
std::size_t bytes_per_pair(std::int64_t pairs) {
  return pairs == 1 ? std::size_t{512} << 20 : std::size_t{8} << 20;
}

void write_all(int fd, std::size_t total) {
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  while (total > 0) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(total, chunk.size()), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
    total -= static_cast<std::size_t>(n);
  }
}

void read_all(int fd, std::size_t total) {
  std::vector<std::uint8_t> chunk(kChunk);
  while (total > 0) {
    const ssize_t n = ::recv(fd, chunk.data(), std::min(total, chunk.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "recv");
    total -= static_cast<std::size_t>(n);
  }
}

/// One timed iteration: every pair's writer and reader at once.
void move_bytes(const std::vector<std::pair<int, int>>& pairs, std::size_t each) {
  std::vector<std::jthread> threads;
  threads.reserve(2 * pairs.size());
  for (const auto& [in, out] : pairs) {
    threads.emplace_back([in, each] { write_all(in, each); });
    threads.emplace_back([out, each] { read_all(out, each); });
  }
}

/// Connected pairs through a real gateway: one host, one controller, `count` sessions, each
/// with both bridge connections attached and acknowledged.
struct GatewayPairs {
  GatewayUnderTest gateway;
  std::unique_ptr<RawPeer> host;
  std::unique_ptr<RawPeer> controller;
  std::vector<std::unique_ptr<RawPeer>> ends;
  std::vector<std::pair<int, int>> fds;

  explicit GatewayPairs(std::int64_t count) : gateway(options()) {
    using namespace ov::gateway::testing;
    host = register_host(gateway, 1);
    controller = gateway.connect();
    for (std::int64_t i = 0; i < count; ++i) {
      const std::uint32_t session = open_session(*controller, *host, 1);
      auto ctrl = gateway.connect();
      auto attached = gateway.connect();
      if (!ctrl->send(attach_frame(session, 1, admin_token())) ||
          !attached->send(attach_frame(session, 2, host_key())) || !ctrl->read_frame(kWait) ||
          !attached->read_frame(kWait)) {
        throw std::runtime_error("bridge not paired");
      }
      fds.emplace_back(ctrl->fd(), attached->fd());
      ends.push_back(std::move(ctrl));
      ends.push_back(std::move(attached));
    }
  }

  static GatewayOptions options() {
    GatewayOptions out;
    out.workers = 0;  // one per logical processor, as the real gateway
    out.timing.silence_limit = std::chrono::hours(1);
    out.timing.attach_wait = std::chrono::seconds(10);
    // A hundred sessions of one user set up at once: the relay is measured, not the user's rate.
    ov::gateway::testing::lift_session_bounds(out.limits);
    return out;
  }
};

int loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

/// Moves `count` bytes from the pipe to `to`; false when `to` fails.
bool drain_pipe(int pipe_out, int to, ssize_t count) {
  while (count > 0) {
    const ssize_t out = ::splice(pipe_out, nullptr, to, nullptr, static_cast<std::size_t>(count),
                                 SPLICE_F_MOVE | SPLICE_F_MORE);
    if (out <= 0) return false;
    count -= out;
  }
  return true;
}

/// One direction of the splice relay: `from` → pipe → `to` until `from` ends.
void splice_direction(int from, int to) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  for (;;) {
    const ssize_t in =
        ::splice(from, nullptr, pipe_fds[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (in <= 0 || !drain_pipe(pipe_fds[0], to, in)) break;
  }
  ::shutdown(to, SHUT_WR);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

/// Connected pairs through our splice relay: a thread per direction, as plain as it gets.
struct SplicePairs {
  int listener = -1;
  std::vector<int> sockets;
  std::vector<std::jthread> relays;
  std::vector<std::pair<int, int>> fds;

  explicit SplicePairs(std::int64_t count) {
    listener = loopback_socket();
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 512) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      throw std::system_error(errno, std::generic_category(), "listen");
    }
    for (std::int64_t i = 0; i < count; ++i) {
      const int a = connect_to(at);
      const int a_relay = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int b = connect_to(at);
      const int b_relay = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      sockets.insert(sockets.end(), {a, a_relay, b, b_relay});
      relays.emplace_back([a_relay, b_relay] { splice_direction(a_relay, b_relay); });
      relays.emplace_back([a_relay, b_relay] { splice_direction(b_relay, a_relay); });
      fds.emplace_back(a, b);
    }
  }
  ~SplicePairs() {
    for (const auto& [a, b] : fds) {
      ::shutdown(a, SHUT_RDWR);
      ::shutdown(b, SHUT_RDWR);
    }
    relays.clear();  // joined
    for (int fd : sockets) ::close(fd);
    ::close(listener);
  }

  static int connect_to(const sockaddr_in& at) {
    const int fd = loopback_socket();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      throw std::system_error(errno, std::generic_category(), "connect");
    }
    return fd;
  }
};

/// Processor time of this whole process so far (every thread), in seconds.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class Pairs>
void run_relay(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  Pairs pairs(count);
  const std::size_t each = bytes_per_pair(count);
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) move_bytes(pairs.fds, each);
  const double moved = static_cast<double>(state.iterations() * count) * static_cast<double>(each);
  state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(each));
  state.counters["pairs"] = static_cast<double>(count);
  // The processor time of the relay and of the writers and readers, which both relays share:
  // less disturbed by other load on the machine than the rate.
  state.counters["cpu_ms_per_GiB"] =
      (process_cpu_seconds() - cpu_before) * 1e3 / (moved / (1 << 30));
}

void BM_GatewayBridge(benchmark::State& state) { run_relay<GatewayPairs>(state); }
void BM_SpliceRelay(benchmark::State& state) { run_relay<SplicePairs>(state); }

// Wall time: the work happens on the relays' threads, not the benchmark's.
BENCHMARK(BM_GatewayBridge)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpliceRelay)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
