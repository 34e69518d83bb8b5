// What a patient attacker holds of a gateway: a real gateway with a database in this
// process, production timers and bounds, attacked over loopback from many 127.x addresses.
// Printed: sign-ins from a fresh address while 40 addresses hold 64 silent (or half-sent)
// connections each and reopen any that close; what one token's silent connections hold and
// how long another user's sign-in takes beside them; device rows and database growth after
// 500 first-use registrations from one address; log lines after 10,000 frames a connection
// that only make warnings. Then, from many networks at once (IPv6, in a network namespace of
// the program's own where all of 2001:db8::/32 is local): 4,200 first-use registrations from
// the /64s of one /48 and whether new hosts elsewhere still register; the log lines and audit
// rows of 10,000 bad bridge attaches and of 2,000 wrong passwords, each from a /64 of its own;
// and the log lines of 2,000 strangers' connections to a real host run. tests/ assert what
// must hold on any machine; times are here.
//
// A plain program, run by scripts/bench.

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/credential.h"
#include "crypto/hash.h"
#include "crypto/x25519.h"
#include "gateway/server/failure_audit_rows.h"
#include "gateway/tests/gateway_fixture.h"
#include "log/log.h"
#include "log/testing.h"
#include "protocol/handshake_payloads.h"
#include "runtime/runtime.h"
#include "tests/support/host_under_test.h"
#include "tests/support/peer_flood.h"
#include "tests/support/raw_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace ov::gateway::testing;
using ov::protocol::FrameType;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// Whether main moved the program into a network namespace of its own.
bool in_private_network = false;

/// Connections from many addresses, each reopened (and `opening` sent again) as soon as the
/// gateway closes it, on a thread of its own until dropped.
class Holders {
 public:
  Holders(std::uint16_t port, std::vector<std::string> sources, int per_source, ov::Bytes opening)
      : port_(port), opening_(std::move(opening)) {
    for (const std::string& source : sources) {
      for (int i = 0; i < per_source; ++i) slots_.push_back({source, open(source)});
    }
    thread_ = std::thread([this] { reopen_loop(); });
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;
  ~Holders() {
    stop_ = true;
    thread_.join();
    for (Slot& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }
  long reopened() const { return reopened_.load(); }

 private:
  struct Slot {
    std::string source;
    int fd;
  };

  int open(const std::string& source) {
    const int fd = ov::testsupport::connect_loopback(port_, source.c_str());
    if (fd >= 0 && !opening_.empty()) {
      (void)::send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return fd;
  }

  void reopen_loop() {
    std::vector<pollfd> polled(slots_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        polled[i] = {slots_[i].fd, POLLIN | POLLRDHUP, 0};
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (polled[i].revents == 0 && slots_[i].fd >= 0) continue;
        char drop[512];
        if (slots_[i].fd >= 0 && !(polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) &&
            ::recv(slots_[i].fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
          continue;  // an answer, not an end
        }
        if (slots_[i].fd >= 0) ::close(slots_[i].fd);
        slots_[i].fd = open(slots_[i].source);
        ++reopened_;
      }
    }
  }

  std::uint16_t port_;
  ov::Bytes opening_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

std::vector<std::string> addresses(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

/// Ten sign-ins of `user` from `source`, one after the other: how many succeeded, and the
/// slowest (a failure counts as its wait).
void sign_ins(const GatewayUnderTest& gateway, const std::string& source, const std::string& user,
              const std::string& password, const char* what) {
  int ok = 0;
  Clock::duration slowest{};
  for (int i = 0; i < 10; ++i) {
    const auto started = Clock::now();
    try {
      auto peer = connect_from(gateway, source);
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
  std::printf("  %-52s %2d of 10 sign-ins within 3 s, slowest %8.1f ms\n", what, ok, ms(slowest));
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

/// Moves this process, before it starts any thread, into a network namespace of its own with
/// its loopback up and every address of 2001:db8::/32 local. False where it cannot.
bool private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system(
             "ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo && "
             "sysctl -qw net.ipv6.ip_nonlocal_bind=1") == 0;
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

/// Audit rows in the database now.
long audit_rows(const std::string& db) {
  auto store = ov::gateway::Store::open(db);
  if (!store) return -1;
  auto rows = store->recent_audit(-1);
  return rows ? static_cast<long>(rows->size()) : -1;
}

/// From many networks at once: first-use registrations of one site, bad bridge attaches and
/// wrong passwords, each its own gateway and database.
void many_networks(const std::filesystem::path& dir) {
  const auto fresh_gateway = [&dir](const std::string& name) {
    const std::string db = (dir / (name + ".db")).string();
    {
      auto store = ov::gateway::Store::open(db);
      if (store) (void)store->add_user("alice", "alice-pass", "operator");
    }
    GatewayOptions options;
    options.store = open_shared_store(db);
    options.timing = ov::gateway::GatewayTiming{};
    options.workers = 4;
    options.bind = asio::ip::address_v6::any();
    return std::pair{std::make_unique<GatewayUnderTest>(options), db};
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

int measure() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 20000) {
    std::fprintf(stderr,
                 "bench_gateway_admission: needs 20000 descriptors, the hard limit is %llu\n",
                 static_cast<unsigned long long>(files.rlim_cur));
    return 1;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench-gateway-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "gateway.db").string();
  {
    auto store = ov::gateway::Store::open(db);
    if (!store || !store->add_user("alice", "alice-pass", "operator") ||
        !store->add_user("bob", "bob-pass", "operator")) {
      std::fprintf(stderr, "bench_gateway_admission: no database at %s\n", db.c_str());
      return 1;
    }
  }
  GatewayOptions options;
  options.store = open_shared_store(db);
  options.timing = ov::gateway::GatewayTiming{};
  options.workers = 4;
  GatewayUnderTest gateway(options);
  const auto& counts = *gateway.state().connections;
  std::printf(
      "bench_gateway_admission: gateway on 127.0.0.1, %zu places, %zu unauthenticated, "
      "%zu a source\n",
      counts.bounds().open, counts.bounds().handshaking, counts.bounds().per_source);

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
  if (in_private_network) {
    many_networks(dir);
  } else {
    std::printf("  (no network namespace of its own: the floods from many networks are skipped)\n");
  }
  strangers_at_a_host();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  in_private_network = private_network();
  ::setenv("OV_LOG", "error", 0);
  ov::log::init(ov::log::Console::Stderr);
  try {
    return measure();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_gateway_admission: %s\n", e.what());
    return 1;
  }
}
