// What one patient attacker can hold of the gateway: many addresses holding every place of
// the unauthenticated connections, one token opening signed-in connections that then stay
// silent, and frames that only make the gateway write warnings.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gateway/tests/gateway_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::Frame;
using protocol::FrameType;
using testsupport::count_containing;
using testsupport::eventually;
using testsupport::RawPeer;

/// Whether a ListDevices with the built-in administrator's token on a new connection from
/// `source` is answered.
bool admin_lists_from(const GatewayUnderTest& gateway, const std::string& source) {
  auto peer = connect_from(gateway, source);
  return peer->send(list_frame(admin_token())) &&
         next_frame_of(*peer, FrameType::DeviceList).has_value();
}

TEST(PeerBoundsTest, ManyAddressesHoldingEveryUnauthenticatedPlaceDoNotShutOutANewcomer) {
  log::testing::Capture log("ov_gateway");
  GatewayOptions options;
  options.limits.unauthenticated = 40;
  options.limits.unauthenticated_per_source = 8;
  options.timing.unauthenticated_wait = 60s;
  GatewayUnderTest gateway(options);
  // Ten addresses, eight silent connections each: twice the places there are.
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 80; ++i) {
    silent.push_back(connect_from(gateway, "127.0.3." + std::to_string(1 + i % 10)));
  }
  const auto& counts = *gateway.state().connections;
  ASSERT_TRUE(eventually([&] { return counts.handshaking() == 40 && counts.open() == 40; }))
      << counts.handshaking() << " unauthenticated, " << counts.open() << " open";

  // Every newcomer that speaks at once is served, each in the place of a silent one (they
  // stay unauthenticated: a stranger's list proves nothing).
  std::vector<std::unique_ptr<RawPeer>> newcomers;
  for (int i = 0; i < 10; ++i) {
    newcomers.push_back(connect_from(gateway, "127.0.4." + std::to_string(1 + i)));
    ASSERT_TRUE(newcomers.back()->send(list_frame(Bytes32{})));
    EXPECT_TRUE(next_frame_of(*newcomers.back(), FrameType::DeviceList)) << i;
  }
  EXPECT_GE(counts.evicted(), 10u);
  EXPECT_EQ(counts.handshaking(), 40u);
  // The silent ones that gave their places up were closed; the newcomers were not.
  std::size_t closed = 0;
  for (auto& peer : silent) closed += peer->wait_closed(10ms) ? 1 : 0;
  EXPECT_GE(closed, 10u);
  for (auto& peer : newcomers) EXPECT_FALSE(peer->wait_closed(10ms));
}

TEST(PeerBoundsTest, SignedInConnectionsAreBoundedPerAddressAndPerUserAndEndWhenSilent) {
  log::testing::Capture log("ov_gateway");
  GatewayOptions options;
  options.limits.controls_per_source = 3;
  options.limits.controls_per_user = 5;
  options.timing.controller_idle = 5s;
  options.timing.silence_limit = std::chrono::hours(1);
  GatewayUnderTest gateway(options);
  auto host = register_host(gateway, 77);

  // One token from one address: three connections stay, the fourth is answered and closed.
  std::vector<std::unique_ptr<RawPeer>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect_from(gateway, "127.0.0.5"));
    ASSERT_TRUE(held.back()->send(list_frame(admin_token())));
    ASSERT_TRUE(next_frame_of(*held.back(), FrameType::DeviceList)) << i;
  }
  EXPECT_TRUE(held.back()->wait_closed(kWait));
  EXPECT_TRUE(log.wait_for("来自 127.0.0.5 的已登录控制连接已达上限 3", kWait));
  // The same user from other addresses: five in all, then the user's bound closes them.
  for (const char* source : {"127.0.0.6", "127.0.0.6", "127.0.0.7"}) {
    held.push_back(connect_from(gateway, source));
    ASSERT_TRUE(held.back()->send(list_frame(admin_token())));
    ASSERT_TRUE(next_frame_of(*held.back(), FrameType::DeviceList)) << source;
  }
  EXPECT_TRUE(held.back()->wait_closed(kWait));
  EXPECT_TRUE(log.wait_for("的已登录控制连接已达上限 5", kWait));

  // Held connections that send nothing end; the registered host's stays.
  for (std::size_t i : {0u, 1u, 2u, 4u, 5u}) EXPECT_TRUE(held[i]->wait_closed(kSlowWait)) << i;
  EXPECT_TRUE(eventually([&] { return admin_lists_from(gateway, "127.0.0.5"); }));
  ASSERT_TRUE(host->send(list_frame(admin_token())));
  EXPECT_TRUE(next_frame_of(*host, FrameType::DeviceList));
}

TEST(PeerBoundsTest, FramesThatOnlyMakeWarningsAreAFewLinesAndEndAStrangersConnection) {
  log::testing::Capture log("ov_gateway");
  testsupport::ScratchDir dir;
  GatewayOptions options;
  options.store = open_shared_store((dir.path() / "gateway.db").string());
  options.timing.unauthenticated_wait = 60s;
  options.timing.silence_limit = std::chrono::hours(1);
  GatewayUnderTest gateway(options);
  constexpr int kFrames = 300;
  // A malformed frame ends a connection that proved nothing; reopened, it writes no more.
  for (FrameType type : {FrameType::LoginReq, FrameType::ConnectReq, FrameType::ListDevices}) {
    for (int i = 0; i < kFrames / 10; ++i) {
      auto stranger = connect_from(gateway, "127.0.0.9");
      ASSERT_TRUE(stranger->send(Frame{type, Bytes{1}}));
      ASSERT_TRUE(stranger->wait_closed(kWait)) << protocol::frame_type_name(type) << " " << i;
    }
  }
  EXPECT_LE(count_containing(log, "载荷解析失败"), 3u);
  Bytes32 stranger_token{};
  stranger_token.fill(3);
  auto stranger = connect_from(gateway, "127.0.0.9");
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(stranger->send(list_frame(stranger_token)));
    ASSERT_TRUE(next_frame_of(*stranger, FrameType::DeviceList, kSlowWait));
  }
  EXPECT_LE(count_containing(log, "ListDevices 认证失败"), 2u);

  // A host taken on trust (a device the store never saw, any key) proves nothing more: what
  // it sends that only makes warnings is a few lines, and a malformed frame ends it.
  auto host = connect_from(gateway, "127.0.0.9");
  ASSERT_TRUE(host->send(register_frame(88, stranger_token)));
  ASSERT_TRUE(next_frame_of(*host, FrameType::RegisterAck, kSlowWait));
  const std::size_t before = log.texts().size();
  for (const Frame& frame : {Frame{FrameType::Bridge, Bytes(16, 0)},
                             protocol::make_frame(protocol::ConnectAck{4242, 0, std::nullopt}),
                             protocol::make_frame(protocol::LoginReq{"alice", "guess"})}) {
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(host->send(frame));
  }
  ASSERT_TRUE(host->send(Frame{FrameType::ConnectAck, Bytes{1}}));
  EXPECT_TRUE(host->wait_closed(kSlowWait));
  EXPECT_TRUE(log.contains("ConnectAck 对应会话 4242 不存在"));
  EXPECT_TRUE(log.contains("收到与角色不符的帧 LoginReq"));
  EXPECT_LE(log.texts().size() - before, 8u) << log.texts().back();
}

}  // namespace
}  // namespace ov::gateway
