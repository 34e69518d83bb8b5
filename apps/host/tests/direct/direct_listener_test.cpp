#include "host/direct/direct_listener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/tests/direct_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_flood.h"

namespace ov::host {
namespace {

using namespace testing;

TEST(DirectListenerTest, BindErrorEndsTheListenerWithItsError) {
  DirectHost host;
  for (const bool relay : {false, true}) {
    auto second = std::make_shared<HostConfig>(host.config());
    second->listen_port = host.port();
    second->relay = relay;
    auto task = host.runtime().spawn(direct_listener_task(second, host.shared_state()));
    auto ended = host.run(task.join());
    ASSERT_TRUE(ended.has_value()) << "the listener ends by itself";
    ASSERT_FALSE(*ended);
    // A taken port is most often another host: the reason says so, not the system's words.
    const std::string taken = "TCP " + std::to_string(host.port()) +
                              " 已被占用：可能已有另一个被控端（或其他程序）在运行";
    EXPECT_EQ(ended->error().chain(), taken);
    // Only a relay-mode run goes on without it, and says so.
    EXPECT_EQ(host.log().contains("直连监听启动失败（仅网关链路可用）：" + taken), relay);
  }

  // The first listener is untouched.
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    V2Result got = co_await hello_v2(peer.get(), access_key());
    EXPECT_TRUE(got.key.has_value());
  }());
}

TEST(DirectListenerTest, AFloodOfConnectionsGivesTheFirstAcceptanceLinesOnly) {
  DirectHost host;
  constexpr int kFlood = 60;  // below the per-address bound: none is refused
  host.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kFlood; ++i) (void)co_await Peer::connect(host.port());
    // One loop accepts them in turn: once the last is served, every one before was accepted.
    auto last = co_await Peer::connect(host.port());
    V2Result got = co_await hello_v2(last.get(), access_key());
    EXPECT_TRUE(got.key.has_value());
  }());
  std::size_t lines = 0;
  for (const std::string& text : host.log().texts()) lines += text.starts_with("接受直连接入：");
  EXPECT_GE(lines, 10u) << "the first ones are written in full";
  EXPECT_LE(lines, 25u) << "not one line per connection";
}

TEST(DirectListenerTest, StrangersHoldingEveryHandshakePlaceGiveWayToANewcomer) {
  HostOptions options;
  options.handshake = 60s;  // the strangers' own deadline does not end them here
  options.bounds = admission::ConnectionBounds{
      .open = 1000, .unproven = 8, .unproven_per_source = 4, .per_source = 100};
  DirectHost host(options);
  // Two machines hold every handshake place: half of them silent, half with a first frame
  // sent half way.
  testsupport::Sockets strangers;
  std::vector<pollfd> ends;
  const Bytes half = protocol::make_frame(protocol::DirectHelloV2{}).encode();
  for (int i = 0; i < 8; ++i) {
    const int fd = testsupport::connect_loopback(host.port(), i % 2 ? "127.0.2.1" : "127.0.2.2");
    ASSERT_GE(fd, 0);
    strangers.add(fd);
    ends.push_back({fd, POLLRDHUP, 0});
    if (i >= 4) (void)::send(fd, half.data(), half.size() / 2, MSG_NOSIGNAL);
  }
  // How many strangers the host has closed.
  const auto ended = [&ends] {
    for (pollfd& end : ends) end.revents = 0;
    (void)::poll(ends.data(), ends.size(), 0);
    return std::ranges::count_if(ends, [](const pollfd& end) { return end.revents != 0; });
  };
  ASSERT_TRUE(testsupport::eventually([&] { return host.state().tasks_running() >= 8; }));

  // A controller that speaks at once gets in: a stranger gives its place up, and its
  // connection ends at once.
  host.run([&]() -> asio::awaitable<void> {
    auto peer = co_await Peer::connect(host.port());
    V2Result got = co_await hello_v2(peer.get(), access_key());
    EXPECT_TRUE(got.key.has_value());
  }());
  EXPECT_TRUE(host.log().wait_for("直连握手中的连接已达上限 8，新连接取代", kPatience));
  // One stranger ended, long before its handshake time ran out.
  EXPECT_TRUE(testsupport::eventually([&] { return ended() == 1; }, kPatience)) << ended();
}

/// Runs in a child process: lets the host's accept fail with EMFILE, then frees one
/// descriptor and expects the waiting connection to be accepted. Exits 0 on success.
[[noreturn]] void exhaust_descriptors_then_recover() {
  DirectHost host;
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0) std::_Exit(10);
  // Lower the limit to a little above the highest descriptor in use, then take the rest,
  // so the next descriptor anyone asks for fails with EMFILE.
  int highest = client;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(highest) + 16;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(12);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  if (fillers.empty()) std::_Exit(11);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(host.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::_Exit(13);
  if (!host.log().wait_for("直连监听接受连接失败（Too many open files），稍后重试", kPatience))
    std::_Exit(14);

  ::close(fillers.back());
  if (!host.log().wait_for("接受直连接入：", kPatience)) std::_Exit(15);
  std::_Exit(0);
}

TEST(DirectListenerDeathTest, DescriptorExhaustionIsRetriedNotFatal) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type check probes memory through a pipe whenever it meets a new type; with no
  // descriptor left the probe fails and it reports a sound object as having an invalid vptr
  // ("memory cannot be printed"), so this scenario cannot run under the sanitizers. The
  // real host under a descriptor limit runs there (hostile_load_test).
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exhaust_descriptors_then_recover(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ov::host
