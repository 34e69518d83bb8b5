// The real `ovalink gateway` under a flood an attacker can make from a few addresses, inside
// a network namespace of the test's own: Heartbeat-only connections, silent sockets from one
// address, sign-ins sent half way and wrong passwords from one address, all at once. A real
// relay-mode host (from 127.0.0.2) and a real controller (from 127.0.0.3) must get in while
// the flood holds the gateway's places, and the gateway must give its memory and descriptors
// back afterwards. Times are printed, not asserted: a loaded machine sets them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "protocol/gateway_payloads.h"
#include "tests/e2e/ovalink_run.h"
#include "tests/support/child_process.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/eventually.h"
#include "tests/support/logged_process.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/ports.h"
#include "tests/support/process_usage.h"
#include "tests/support/raw_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace ov::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::Env;
using testsupport::eventually;
using testsupport::LoggedProcess;
using testsupport::RawPeer;

constexpr int kHeartbeatOnly = 2000;
constexpr int kHeartbeatAddresses = 8;  // 127.0.1.1 …
constexpr int kSilent = 1100;           // all from 127.0.0.9
constexpr int kHalfSignIns = 300;
constexpr int kHalfSignInAddresses = 5;  // 127.0.2.1 …
constexpr int kWrongSignIns = 200;       // all from 127.0.0.15
constexpr int kWrongSignInWorkers = 2;
constexpr std::uint32_t kDevice = 5151;
constexpr const char* kCode = "Fq3dRt7gHj9k";
// Long enough for a busy machine to start the encoder and still deliver pictures.
constexpr std::chrono::seconds kStreamSeconds{8};

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

/// `ovalink controller ARGS` through the gateway: its exit code, output and time.
struct Ran {
  int code;
  std::string out;
  std::string err;
  Clock::duration took;
};

class GatewayFloodTest : public ::testing::Test {
 protected:
  Env env() const { return testsupport::with_prompt_memory_return(roles_env(dir_.path())); }

  /// `ovalink gateway --db … ARGS` (an administrative subcommand), which must succeed.
  void admin(std::vector<std::string> args) {
    args.insert(args.begin(), {"gateway", "--db", db_});
    Child child(binary(), args, env());
    ASSERT_EQ(child.finish(60s), 0) << child.out() << child.err();
  }

  Ran controller(std::vector<std::string> args) {
    args.insert(args.begin(), {"controller", "--gateway", "127.0.0.3:" + std::to_string(port_)});
    const auto started = Clock::now();
    Child child(binary(), args, env());
    const int code = child.finish(90s);
    return {code, child.out(), child.err(), Clock::now() - started};
  }

  /// The relay-mode host, from 127.0.0.2.
  std::unique_ptr<LoggedProcess> start_host(const std::string& name) {
    return std::make_unique<LoggedProcess>(
        dir_.path() / (name + ".log"),
        std::vector<std::string>{binary(), "host", "--gateway",
                                 "127.0.0.2:" + std::to_string(port_), "--device-id",
                                 std::to_string(kDevice), "--password", kCode, "--listen-port", "0",
                                 "--discovery-port", std::to_string(testsupport::free_udp_port())},
        env());
  }

  /// What the real clients took, one step after the other.
  struct Steps {
    Clock::duration registered{};
    Clock::duration login{};
    Clock::duration list{};
    Clock::duration stream_setup{};  // the stream's run less its seconds of streaming
    std::string token;
  };
  /// A host registers, the controller signs in, lists it and streams from it for 2 s.
  Steps run_clients(const std::string& name) {
    Steps steps;
    const auto started = Clock::now();
    auto host = start_host(name);
    EXPECT_TRUE(host->wait_log("注册成功", 60s)) << host->log();
    steps.registered = Clock::now() - started;

    const Ran login = controller({"login", "--user", "alice", "--password", "secret-1"});
    EXPECT_EQ(login.code, 0) << login.out << login.err;
    steps.login = login.took;
    const std::string marker = "后续命令使用：--auth-token ";
    const auto at = login.out.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no token in " << login.out;
      return steps;
    }
    steps.token = login.out.substr(at + marker.size(), 64);

    const Ran list = controller({"--auth-token", steps.token, "list"});
    EXPECT_EQ(list.code, 0) << list.out << list.err;
    EXPECT_NE(list.out.find(std::to_string(kDevice)), std::string::npos) << list.out;
    steps.list = list.took;

    const Ran stream = controller({"--auth-token", steps.token, "--password", kCode, "--no-session",
                                   "stream", "--device", std::to_string(kDevice), "--secs",
                                   std::to_string(kStreamSeconds.count())});
    EXPECT_EQ(stream.code, 0) << stream.out << stream.err << host->log();
    EXPECT_NE(stream.out.find("解码帧数:"), std::string::npos) << stream.out;
    EXPECT_EQ(stream.out.find("解码帧数:" + std::string(17, ' ') + " 0\n"), std::string::npos)
        << stream.out;
    steps.stream_setup = stream.took - kStreamSeconds;
    host->stop();
    EXPECT_FALSE(host->sanitizer_report()) << host->log();
    return steps;
  }

  testsupport::TempDir dir_;
  std::string db_ = (dir_.path() / "gateway.db").string();
  std::uint16_t port_ = testsupport::free_tcp_port();
};

/// The flood, on threads of its own until stopped: every connection is opened at once and
/// held; the wrong sign-ins go on one after the other on a few connections.
class Flood {
 public:
  explicit Flood(std::uint16_t port) : port_(port) {}
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { stop(); }

  /// Opens every connection (each thread its share), then returns; the sign-ins go on.
  void start() {
    std::vector<std::thread> openers;
    openers.emplace_back([this] { open_heartbeat_only(); });
    openers.emplace_back([this] { open_silent(); });
    openers.emplace_back([this] { open_half_sign_ins(); });
    for (int w = 0; w < kWrongSignInWorkers; ++w) {
      sign_ins_.emplace_back([this] { guess_passwords(); });
    }
    for (auto& opener : openers) opener.join();
  }
  /// Stops the sign-ins and closes every connection.
  void stop() {
    stopping_ = true;
    for (auto& worker : sign_ins_) {
      if (worker.joinable()) worker.join();
    }
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  int guesses_answered() const { return answered_.load(); }
  int guesses_accepted() const { return accepted_.load(); }
  /// Connections the flood tried to open, and those that could not be made.
  int tried() const { return tried_.load(); }
  int failed() const { return failed_.load(); }

 private:
  /// A connection from `source`, kept; null when it cannot be made.
  RawPeer* open(const std::string& source) {
    ++tried_;
    try {
      auto peer = std::make_unique<RawPeer>(port_, source.c_str());
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(peer));
      return held_.back().get();
    } catch (const std::exception&) {
      ++failed_;
      return nullptr;
    }
  }

  void open_heartbeat_only() {
    const Bytes beat = protocol::make_frame(protocol::Heartbeat{1}).encode();
    for (int i = 0; i < kHeartbeatOnly; ++i) {
      const std::string source = "127.0.1." + std::to_string(1 + i % kHeartbeatAddresses);
      if (RawPeer* peer = open(source)) (void)peer->send_bytes(beat);
    }
  }

  void open_silent() {
    for (int i = 0; i < kSilent; ++i) (void)open("127.0.0.9");
  }

  /// A sign-in with two full texts, sent half way in a few slow pieces, then nothing more.
  void open_half_sign_ins() {
    const Bytes whole =
        protocol::make_frame(protocol::LoginReq{std::string(65535, 'u'), std::string(65535, 'p')})
            .encode();
    const std::size_t half = whole.size() / 2;
    std::vector<RawPeer*> peers;
    for (int i = 0; i < kHalfSignIns; ++i) {
      peers.push_back(open("127.0.2." + std::to_string(1 + i % kHalfSignInAddresses)));
    }
    constexpr std::size_t kPieces = 4;
    for (std::size_t piece = 0; piece < kPieces; ++piece) {
      const std::size_t from = half * piece / kPieces;
      const std::size_t to = half * (piece + 1) / kPieces;
      for (RawPeer* peer : peers) {
        if (peer) (void)peer->send_bytes(ByteView(whole.data() + from, to - from));
      }
      std::this_thread::sleep_for(50ms);  // a slow sender's pace, not a wait for a result
    }
  }

  /// Wrong passwords for a real user, one after the other, each answer awaited (a delayed
  /// answer only slows this worker down); a closed connection is opened again.
  void guess_passwords() {
    RawPeer* peer = nullptr;
    for (int guess = 0; !stopping_ && sent_.fetch_add(1) < kWrongSignIns; ++guess) {
      if (!peer) peer = open("127.0.0.15");
      if (!peer) continue;
      const auto login = protocol::make_frame(
          protocol::LoginReq{"alice", "wrong-" + std::to_string(guess) + "-password"});
      std::optional<protocol::Frame> answer;
      if (peer->send(login)) answer = peer->read_frame(10000ms);
      if (!answer) {
        peer = nullptr;  // closed or silent: held until the flood ends, a new one is opened
        continue;
      }
      ++answered_;
      auto ack = protocol::LoginAck::decode(answer->payload);
      if (ack && ack->status == 0) ++accepted_;
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> tried_{0};
  std::atomic<int> failed_{0};
  std::mutex mutex_;
  std::vector<std::unique_ptr<RawPeer>> held_;
  std::vector<std::thread> sign_ins_;
};

TEST_F(GatewayFloodTest, RealHostAndControllerGetInWhileOneClientFloodsAndEverythingComesBack) {
  // The host and the controller each come from an address of their own, as on a network.
  if (!testsupport::in_netns_rerun()) {
    return testsupport::rerun_in_private_netns(
        "ip route add local 127.0.0.2/32 dev lo src 127.0.0.2 table local\n"
        "ip route add local 127.0.0.3/32 dev lo src 127.0.0.3 table local");
  }
  constexpr rlim_t kDescriptors = 8192;
  testsupport::ScopedDescriptorLimit raised(kDescriptors);
  ASSERT_GE(testsupport::ScopedDescriptorLimit::current(), kDescriptors)
      << "the flood needs more descriptors than the hard limit (ulimit -Hn) allows";
  ov::testing::Xvfb xvfb(320, 240);
  xvfb.use();

  admin({"user-add", "--name", "alice", "--password", "secret-1"});
  admin({"grant", "--user", "alice", "--group", "default", "--level", "2"});
  // The gateway inherits the raised limit.
  LoggedProcess gateway(
      dir_.path() / "gateway.log",
      {binary(), "gateway", "--bind", "0.0.0.0:" + std::to_string(port_), "--db", db_}, env());
  ASSERT_TRUE(gateway.wait_log("ov-gateway 运行中")) << gateway.log();

  // Calm: what each step takes without a flood, and what the gateway holds at rest.
  const Steps calm = run_clients("host-calm");
  ASSERT_FALSE(calm.token.empty());
  ASSERT_TRUE(eventually(
      [&] { return gateway.log().find("断开，移除目录条目") != std::string::npos; }, 20s));
  const std::size_t fds_before = testsupport::open_descriptors(gateway.pid());
#if defined(__SANITIZE_ADDRESS__)
  // The address checker keeps, for good, the shadow and the bookkeeping of every heap range
  // a program has once used: its resident size says what the gateway keeps of a flood only
  // once a flood has been there before.
  {
    Flood warm_up(port_);
    warm_up.start();
  }
  ASSERT_TRUE(
      eventually([&] { return testsupport::open_descriptors(gateway.pid()) <= fds_before; }, 30s));
  std::this_thread::sleep_for(3s);  // the gateway's memory return runs once a second
#endif
  const std::size_t rss_before = testsupport::resident_bytes(gateway.pid());
  ASSERT_GT(rss_before, 0u);

  Flood flood(port_);
  flood.start();
  // The flood reached the gateway: it holds a share of the flood's connections (each address
  // its share of the unauthenticated places) before the real clients start.
  std::size_t fds_held = 0;
  EXPECT_TRUE(eventually(
      [&] {
        fds_held = testsupport::open_descriptors(gateway.pid());
        return fds_held >= fds_before + 500;
      },
      30s))
      << fds_held << " descriptors, " << fds_before << " before the flood";
  const Steps stormy = run_clients("host-flooded");
  const std::size_t rss_flooded = testsupport::resident_bytes(gateway.pid());
  const std::size_t fds_flooded = testsupport::open_descriptors(gateway.pid());
  flood.stop();

  // Every flood connection was made and the guesses were answered; the real clients' steps
  // above succeeded through the flood. Their times are only printed (the hostile-load
  // benchmark measures them).
  EXPECT_GE(flood.tried(), kHeartbeatOnly + kSilent + kHalfSignIns);
  EXPECT_LE(flood.failed(), flood.tried() / 20) << flood.failed() << " of " << flood.tried();
  EXPECT_GT(flood.guesses_answered(), 0);
  EXPECT_EQ(flood.guesses_accepted(), 0);

  // Everything comes back once the flood has gone.
  std::size_t rss_after = 0;
  std::size_t fds_after = 0;
  EXPECT_TRUE(eventually(
      [&] {
        fds_after = testsupport::open_descriptors(gateway.pid());
        return fds_after <= fds_before + 8;
      },
      30s))
      << fds_after << " descriptors, " << fds_before << " before the flood";
  EXPECT_TRUE(eventually(
      [&] {
        rss_after = testsupport::resident_bytes(gateway.pid());
        return rss_after < rss_before + 50 * 1024 * 1024;
      },
      30s))
      << (rss_after - rss_before) / 1024 << " KiB more than before the flood";

  const std::string log = gateway.log();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
  // Strangers' wrong frames are a few lines, not one each.
  EXPECT_LT(gateway.count("收到与角色不符的帧 Heartbeat"), 100u);
  EXPECT_EQ(gateway.interrupt(), 0) << gateway.log();
  EXPECT_EQ(gateway.log().find("accept 失败"), std::string::npos) << "a stop is no failure";
  EXPECT_FALSE(gateway.sanitizer_report()) << gateway.log();

  std::printf(
      "flood: register %lld ms (calm %lld), login %lld ms (calm %lld), list %lld ms (calm %lld), "
      "stream set-up %lld ms (calm %lld); %d wrong sign-ins answered; gateway RSS %zu KiB before, "
      "%zu KiB flooded, %zu KiB after; descriptors %zu before, %zu held, %zu flooded, %zu after\n",
      ms(stormy.registered), ms(calm.registered), ms(stormy.login), ms(calm.login), ms(stormy.list),
      ms(calm.list), ms(stormy.stream_setup), ms(calm.stream_setup), flood.guesses_answered(),
      rss_before / 1024, rss_flooded / 1024, rss_after / 1024, fds_before, fds_held, fds_flooded,
      fds_after);
}

}  // namespace
}  // namespace ov::e2e
