// The real host binary under the loads an attacker on the network can make, all on
// loopback: more idle connections than the host has descriptors, and a flood of idle,
// header-only and random-byte peers while a real controller logs in and streams. The host
// runs under a descriptor limit of the test's choosing (prlimit), its log goes to a file.
// What must hold on any machine is asserted: logins succeed, the stream never stalls for
// seconds, memory returns. How many pictures the flood costs is measured by
// bench/bench_hostile_load.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/connect/dial.h"
#include "controller/connect/session_link.h"
#include "host/state/session_places.h"
#include "runtime/runtime.h"
#include "session/session_message.h"
#include "tests/e2e/ovalink_run.h"
#include "tests/support/child_process.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/eventually.h"
#include "tests/support/logged_process.h"
#include "tests/support/peer_flood.h"
#include "tests/support/ports.h"
#include "tests/support/process_usage.h"
#include "tests/support/stream_watch.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace ov::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::connect_loopback;
using testsupport::Env;
using testsupport::eventually;
using testsupport::ScopedDescriptorLimit;
using testsupport::Sockets;

/// How long the stream is watched through the flood.
constexpr auto kFloodStream = 8s;
/// A wait between two decoded pictures this long is a stall: the screen changes 30 times a
/// second, and a host starved by its peers stops sending for as long as they keep it busy.
constexpr auto kStall = 3s;
/// The first picture through the flood comes within this: a busy machine starting the
/// host's encoder, well inside the watch.
constexpr auto kFirstPicture = 5s;
constexpr const char* kHostileCode = "Ab3dEf7gHj9k";
/// What sessions that stream a 640×480 screen and never read may add to the host: the
/// sessions it lets in, each with its encoder, mailbox and writer.
constexpr std::size_t kNeverReadingBound = 160 * 1024 * 1024;
constexpr std::uint32_t kHostileDevice = 4343;

/// `ovalink host` on free loopback ports with a known device and code, its identity in a
/// temp folder, standard output and error into `host.log` there, under a descriptor limit.
class HostProcess : public testsupport::LoggedProcess {
 public:
  HostProcess(const testsupport::TempDir& dir, rlim_t descriptors, const Env& env,
              std::uint16_t listen_port = testsupport::free_tcp_port())
      : LoggedProcess(
            dir.path() / "host.log",
            {"prlimit",
             "--nofile=" + std::to_string(descriptors) + ":" + std::to_string(descriptors), "--",
             binary(), "host", "--device-id", std::to_string(kHostileDevice), "--password",
             kHostileCode, "--listen-port", std::to_string(listen_port), "--discovery-port",
             std::to_string(testsupport::free_udp_port())},
            env),
        listen_port_(listen_port) {}

  std::uint16_t listen_port() const { return listen_port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(listen_port_); }
  asio::ip::tcp::endpoint endpoint() const {
    return {asio::ip::address_v4::loopback(), listen_port_};
  }
  /// The host's resident memory (VmRSS), 0 when it cannot be read.
  std::size_t rss_bytes() const { return testsupport::resident_bytes(pid()); }

 private:
  std::uint16_t listen_port_;
};

class HostileLoadTest : public ::testing::Test {
 protected:
  Env env() const { return testsupport::with_prompt_memory_return(roles_env(dir_.path())); }
  /// `ovalink controller ARGS`, waited for; its exit code and how long it took.
  struct Ran {
    int code;
    Clock::duration took;
    std::string out;
    std::string err;
  };
  Ran controller(std::vector<std::string> args) {
    args.insert(args.begin(), "controller");
    const auto started = Clock::now();
    Child child(binary(), args, env());
    const int code = child.finish(60s);
    return {code, Clock::now() - started, child.out(), child.err()};
  }
  Ran connect_direct(const HostProcess& host) {
    return controller({"--password", kHostileCode, "--no-session", "connect-direct", "--addr",
                       host.addr(), "--device", std::to_string(kHostileDevice)});
  }

  testsupport::TempDir dir_;
};

TEST_F(HostileLoadTest, MoreIdleConnectionsThanDescriptorsAreRefusedWithoutKillingTheHost) {
  HostProcess host(dir_, 256, env());
  ASSERT_TRUE(host.wait_log("发现服务监听")) << host.log();

  // Far more than the host may open, from more sites than one site's share would fill (an
  // address of each of eight /24s): it must stop accepting before it runs out.
  Sockets idle;
  for (int i = 0; i < 400; ++i) {
    const std::string source = "127.0." + std::to_string(2 + i % 8) + ".1";
    const int fd = connect_loopback(host.listen_port(), source.c_str());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.add(fd);
  }
  // Connections that have proved nothing get half of what the host may open; the rest are
  // closed at once, with a warning at most once per second.
  ASSERT_TRUE(host.wait_log("直连握手中的连接已达上限")) << host.log();
  EXPECT_TRUE(host.running()) << host.log();
  EXPECT_FALSE(host.sanitizer_report()) << host.log();
  EXPECT_LE(host.count("直连握手中的连接已达上限"), 3u) << host.log();
  // Nothing is retried in a loop: at most one line per kind of accept failure.
  EXPECT_LE(host.count("直连监听接受连接失败"), 1u) << host.log();

  // Once the idle peers leave, a real controller gets in at once.
  idle.close_all();
  const Ran login = connect_direct(host);
  EXPECT_EQ(login.code, 0) << login.out << login.err << host.log();
  EXPECT_TRUE(host.running()) << host.log();
  host.stop();
  EXPECT_FALSE(host.sanitizer_report()) << host.log();
}

TEST_F(HostileLoadTest, OneAddressHoldingItsShareOfHandshakesLeavesRoomForAnother) {
  HostProcess host(dir_, 320, env());
  ASSERT_TRUE(host.wait_log("发现服务监听")) << host.log();
  // More idle connections from one address than the host lets into their handshake at all:
  // that address gets its share, not every place.
  Sockets idle;
  for (int i = 0; i < 150; ++i) {
    const int fd = connect_loopback(host.listen_port(), "127.0.0.5");
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.add(fd);
  }
  ASSERT_TRUE(host.wait_log("直连来自 127.0.0.5 的握手中连接已达上限")) << host.log();
  // A controller from another address gets in while they wait.
  const Ran login = connect_direct(host);
  EXPECT_EQ(login.code, 0) << login.out << login.err << host.log();
  EXPECT_FALSE(host.log().contains("直连握手中的连接已达上限")) << host.log();
  host.stop();
  EXPECT_FALSE(host.sanitizer_report()) << host.log();
}

/// What `controller stream-direct` printed for one count, e.g. "解码帧数:"; nullopt when absent.
std::optional<std::uint64_t> stream_count(const std::string& out, const std::string& label) {
  const auto at = out.find("\n" + label);
  if (at == std::string::npos) return std::nullopt;
  const auto digits = out.find_first_of("0123456789", at + 1 + label.size());
  if (digits == std::string::npos) return std::nullopt;
  return std::stoull(out.substr(digits));
}

/// Changes a corner of the screen about 30 times a second until dropped, so that a stream
/// has something to send at its full rate.
class ScreenAnimation {
 public:
  explicit ScreenAnimation(std::string display)
      : thread_([this, display = std::move(display)] {
          std::uint32_t colour = 0x204080;
          while (!stop_.load()) {
            ov::testing::fill_root(display, 0, 0, 160, 120, colour);
            colour ^= 0x5F3A11;
            std::this_thread::sleep_for(33ms);  // a pace, not a wait for a result
          }
        }) {}
  ScreenAnimation(const ScreenAnimation&) = delete;
  ScreenAnimation& operator=(const ScreenAnimation&) = delete;
  ~ScreenAnimation() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(HostileLoadTest, FloodOfIdleHeaderOnlyAndRandomPeersLeavesLoginsStreamsAndMemoryIntact) {
  constexpr testsupport::PeerFlood kFlood{.idle = 2000, .header_only = 500, .random = 500};
  ScopedDescriptorLimit raised(kFlood.total() + 512);
  ASSERT_GE(ScopedDescriptorLimit::current(), rlim_t{kFlood.total() + 256})
      << "the test needs more descriptors than the hard limit allows";
  ov::testing::Xvfb xvfb(320, 240);
  xvfb.use();
  ScreenAnimation animation(xvfb.display());
  HostProcess host(dir_, 8192, env());
  ASSERT_TRUE(host.wait_log("发现服务监听")) << host.log();

  // A stream and a login through the real controller before the flood: what the host holds
  // after them is the memory baseline.
  const std::vector<std::string> stream = {
      "--password", kHostileCode, "--no-session", "stream-direct",
      "--addr",     host.addr(),  "--device",     std::to_string(kHostileDevice),
      "--secs",     "3"};
  const Ran calm = controller(stream);
  ASSERT_EQ(calm.code, 0) << calm.out << calm.err << host.log();
  const auto calm_frames = stream_count(calm.out, "解码帧数:");
  ASSERT_TRUE(calm_frames && *calm_frames > 0) << calm.out;
  const Ran calm_login = connect_direct(host);
  ASSERT_EQ(calm_login.code, 0) << calm_login.out << calm_login.err;
  const std::size_t rss_before = host.rss_bytes();
  ASSERT_GT(rss_before, 0u);

  // The flood, from other machines than the controller's: all at once, and held while a
  // controller logs in and another streams.
  Sockets flood;
  ASSERT_EQ(testsupport::open_flood(host.listen_port(), kFlood, flood), kFlood.total());

  // A controller logs in while another one streams; the stream is watched picture by
  // picture, so that a stall shows however fast or slow the machine is.
  std::optional<Ran> login;
  std::thread logging_in([&] { login = connect_direct(host); });
  rt::Runtime runtime;
  auto watched = runtime.block_on(
      testsupport::watch_stream(host.endpoint(), kHostileCode, kHostileDevice, kFloodStream));
  logging_in.join();
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->code, 0) << login->out << login->err;
  ASSERT_TRUE(watched) << watched.error().chain() << host.log();
  ASSERT_TRUE(watched->first) << "no picture came through the flood";
  EXPECT_LT(*watched->first, kFirstPicture)
      << "the first picture came after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(*watched->first).count() << " ms";
  EXPECT_LT(watched->longest_gap, kStall)
      << "the stream stalled for "
      << std::chrono::duration_cast<std::chrono::milliseconds>(watched->longest_gap).count()
      << " ms";

  const std::size_t rss_flooded = host.rss_bytes();
  flood.close_all();
  EXPECT_TRUE(host.running()) << host.log();
  // Memory goes back once the peers have gone.
  std::size_t rss_after = 0;
  EXPECT_TRUE(eventually(
      [&] {
        rss_after = host.rss_bytes();
        return rss_after < rss_before + 50 * 1024 * 1024;
      },
      20s))
      << (rss_after - rss_before) / 1024 << " KiB more than before the flood";
  RecordProperty(
      "login_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(login->took).count()));
  RecordProperty("frames_calm", static_cast<int>(*calm_frames));
  RecordProperty("frames_flooded", static_cast<int>(watched->decoded));
  RecordProperty(
      "first_picture_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*watched->first).count()));
  RecordProperty(
      "longest_gap_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(watched->longest_gap).count()));
  RecordProperty("rss_before_kib", static_cast<int>(rss_before / 1024));
  RecordProperty("rss_flooded_kib", static_cast<int>(rss_flooded / 1024));
  RecordProperty("rss_after_kib", static_cast<int>(rss_after / 1024));
  host.stop();
  EXPECT_FALSE(host.sanitizer_report()) << host.log();
}

std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

/// StreamStart and StreamStop back to back on `link` for `length`, as fast as the link takes
/// them; the pairs sent, or nullopt when the host closed the link.
asio::awaitable<std::optional<std::uint64_t>> start_stop_storm(controller::SessionLink* link,
                                                               Clock::duration length) {
  std::uint64_t pairs = 0;
  for (const auto until = Clock::now() + length; Clock::now() < until; ++pairs) {
    if (!co_await controller::send_message(link, session::SessionMessage::StreamStart{30, 1}) ||
        !co_await controller::send_message(link, session::SessionMessage::StreamStop{})) {
      co_return std::nullopt;
    }
  }
  co_return pairs;
}

TEST_F(HostileLoadTest, AStartStopStormCostsAFewLinesASecondAndOneEncoderThread) {
  ov::testing::Xvfb xvfb(320, 240);
  xvfb.use();
  ScreenAnimation animation(xvfb.display());
  HostProcess host(dir_, 1024, env());
  ASSERT_TRUE(host.wait_log("发现服务监听")) << host.log();
  rt::Runtime runtime;
  auto dialled =
      runtime.block_on(controller::connect_direct(host.endpoint(), kHostileCode, kHostileDevice));
  ASSERT_TRUE(dialled) << dialled.error().chain();
  std::optional<controller::SessionLink> link(std::move(*dialled));
  // One stream as a user starts it: its lines are written as they always are.
  ASSERT_TRUE(runtime.block_on(
      controller::send_message(&*link, session::SessionMessage::StreamStart{30, 1})));
  ASSERT_TRUE(host.wait_log("编码器：")) << host.log();
  const std::size_t threads_streaming = testsupport::process_threads(host.pid());
  ASSERT_GT(threads_streaming, 0u);

  std::atomic<bool> storming{true};
  std::size_t most_threads = 0;
  std::thread watch([&] {
    while (storming.load()) {
      most_threads = std::max(most_threads, testsupport::process_threads(host.pid()));
      std::this_thread::sleep_for(5ms);  // a sampling pace, not a wait for a result
    }
  });
  const std::size_t lines_before = lines_in(host.log());
  const auto pairs = runtime.block_on(start_stop_storm(&*link, 5s));
  storming.store(false);
  watch.join();
  ASSERT_TRUE(pairs) << host.log();
  // What the host still had queued from the storm, and the link's end.
  link.reset();
  ASSERT_TRUE(host.wait_log("直连 v2 会话 2147483649 结束")) << host.log();
  const std::size_t lines = lines_in(host.log()) - lines_before;
  EXPECT_LE(lines, 200u) << *pairs << " pairs; the host wrote:\n" << host.log().substr(0, 20000);
  EXPECT_TRUE(host.log().contains("未逐条写出")) << "the held-back lines are counted";
  // A stream's encoder thread and the encoder's own, once: not one per pair.
  EXPECT_LE(most_threads, threads_streaming + 2) << *pairs << " pairs";
  EXPECT_TRUE(host.running()) << host.log();
  RecordProperty("pairs", static_cast<int>(*pairs));
  RecordProperty("lines", static_cast<int>(lines));
  host.stop();
  EXPECT_FALSE(host.sanitizer_report()) << host.log();
}

TEST_F(HostileLoadTest, ASessionPastTheBoundIsRefusedAndAFreshConnectGetsInOnceOneEnds) {
  HostProcess host(dir_, 1024, env());
  ASSERT_TRUE(host.wait_log("发现服务监听")) << host.log();
  rt::Runtime runtime;
  std::vector<controller::SessionLink> held;
  for (std::size_t i = 0; i < host::kMaxSessions; ++i) {
    auto link =
        runtime.block_on(controller::connect_direct(host.endpoint(), kHostileCode, kHostileDevice));
    ASSERT_TRUE(link) << "session " << i << ": " << link.error().chain() << host.log();
    held.push_back(std::move(*link));
  }

  const Ran refused = connect_direct(host);
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_TRUE(refused.err.contains("本机会话已满（最多 " + std::to_string(host::kMaxSessions) +
                                   " 个），请稍后再试"))
      << refused.err;
  EXPECT_EQ(host.count("会话数已达上限"), 1u) << host.log();

  held.pop_back();
  ASSERT_TRUE(host.wait_log("直连读帧失败")) << host.log();
  const Ran fresh = connect_direct(host);
  EXPECT_EQ(fresh.code, 0) << fresh.out << fresh.err << host.log();
  EXPECT_TRUE(host.running()) << host.log();
  host.stop();
  EXPECT_FALSE(host.sanitizer_report()) << host.log();
}

TEST_F(HostileLoadTest, SessionsThatStreamAndNeverReadHoldBoundedMemory) {
  constexpr std::size_t kSessions = 64;
  ov::testing::Xvfb xvfb(640, 480);
  xvfb.use();
  ScreenAnimation animation(xvfb.display());
  HostProcess host(dir_, 1024, env());
  ASSERT_TRUE(host.wait_log("发现服务监听")) << host.log();
  // One stream read to its end: what the host holds after it is the baseline.
  const Ran calm =
      controller({"--password", kHostileCode, "--no-session", "stream-direct", "--addr",
                  host.addr(), "--device", std::to_string(kHostileDevice), "--secs", "2"});
  ASSERT_EQ(calm.code, 0) << calm.out << calm.err << host.log();
  const std::size_t rss_before = host.rss_bytes();
  ASSERT_GT(rss_before, 0u);
  const std::size_t encoders_before = host.count("编码器：");

  // Sessions that ask for a stream and never read a byte.
  rt::Runtime runtime;
  std::vector<controller::SessionLink> held;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kSessions; ++i) {
    auto link =
        runtime.block_on(controller::connect_direct(host.endpoint(), kHostileCode, kHostileDevice));
    if (!link) {
      ++refused;
      continue;
    }
    ASSERT_TRUE(runtime.block_on(
        controller::send_message(&*link, session::SessionMessage::StreamStart{30, 1})));
    held.push_back(std::move(*link));
  }
  EXPECT_EQ(held.size(), host::kMaxSessions);
  EXPECT_EQ(refused, kSessions - host::kMaxSessions);
  // Every admitted stream has made its encoder; the memory they hold is measured for a while.
  ASSERT_TRUE(
      eventually([&] { return host.count("编码器：") >= encoders_before + held.size(); }, 30s))
      << host.log();
  std::size_t rss_peak = 0;
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    rss_peak = std::max(rss_peak, host.rss_bytes());
    std::this_thread::sleep_for(100ms);  // a sampling pace
  }
  EXPECT_LT(rss_peak, rss_before + kNeverReadingBound)
      << (rss_peak - rss_before) / 1024 << " KiB more than the baseline";
  EXPECT_TRUE(host.running()) << host.log();
  RecordProperty("rss_before_kib", static_cast<int>(rss_before / 1024));
  RecordProperty("rss_peak_kib", static_cast<int>(rss_peak / 1024));
  held.clear();
  host.stop();
  EXPECT_FALSE(host.sanitizer_report()) << host.log();
}

}  // namespace
}  // namespace ov::e2e
