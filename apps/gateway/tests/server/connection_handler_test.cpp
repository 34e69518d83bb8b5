#include "gateway/server/connection_handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/server/gateway_writer.h"
#include "gateway/server/user_limits/user_account.h"
#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/host_under_test.h"
#include "tests/support/log_count.h"
#include "tests/support/temp_dir.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::Frame;
using protocol::FrameType;
using testsupport::eventually;

Frame raw_frame(FrameType type, Bytes payload = {}) { return Frame{type, std::move(payload)}; }

TEST(ControlConnectionTest, RegisterIsAcknowledgedWithTheObservedAddress) {
  log::testing::Capture log("ov_gateway");
  GatewayUnderTest gateway;
  auto host = gateway.connect();
  ASSERT_TRUE(host->send(register_frame(41, host_key(), "")));
  auto ack = host->read_frame(kWait);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->frame_type, FrameType::RegisterAck);
  auto decoded = protocol::RegisterAck::decode(ack->payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->status, 0);
  ASSERT_TRUE(decoded->message);
  EXPECT_TRUE(decoded->message->starts_with("127.0.0.1:"));
  EXPECT_TRUE(log.contains("设备 41(host-41) 已注册，观测地址 " + *decoded->message));
  ASSERT_TRUE(gateway.state().devices.route(41));
  const auto listed = gateway.state().devices.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().name, "host-41");
  EXPECT_EQ(listed.front().group, "default");
}

TEST(ControlConnectionTest, RefusedOrUnreadableRegisterEndsTheConnection) {
  log::testing::Capture log("ov_gateway");
  GatewayUnderTest gateway;
  {
    auto host = gateway.connect();
    ASSERT_TRUE(host->send(register_frame(42, admin_token("other pass"))));
    auto ack = host->read_frame(kWait);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload, (Bytes{1, 0}));
    EXPECT_TRUE(host->wait_closed(kWait));
    EXPECT_TRUE(log.contains("设备 42 注册被拒：token 不匹配"));
  }
  {
    auto host = gateway.connect();
    ASSERT_TRUE(host->send(raw_frame(FrameType::Register, Bytes(70, 0))));
    EXPECT_TRUE(host->wait_closed(kWait));
    EXPECT_TRUE(log.contains("Register 载荷解析失败: 载荷截断: u8"));
  }
  EXPECT_EQ(gateway.state().devices.size(), 0u);
}

TEST(ControlConnectionTest, FramesOutsideTheRoleAreIgnoredWithAWarning) {
  log::testing::Capture log("ov_gateway");
  GatewayUnderTest gateway;
  auto peer = gateway.connect();
  // A Heartbeat first: a control connection without a role.
  ASSERT_TRUE(peer->send(raw_frame(FrameType::Heartbeat, Bytes(4, 0))));
  ASSERT_TRUE(log.wait_for("收到与角色不符的帧 Heartbeat，忽略", kWait));
  ASSERT_TRUE(peer->send(raw_frame(FrameType::Bridge, Bytes(64, 7))));
  ASSERT_TRUE(log.wait_for("控制连接收到 Bridge 帧（M3 起须走独立桥接连接），丢弃", kWait));
  ASSERT_TRUE(peer->send(attach_frame(1, 1, admin_token())));
  ASSERT_TRUE(log.wait_for("收到与角色不符的帧 BridgeAttach，忽略", kWait));
  // Still open, still without a role: a Register is taken.
  ASSERT_TRUE(peer->send(register_frame(43, host_key())));
  auto ack = next_frame_of(*peer, FrameType::RegisterAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->payload.front(), 0);
  // Registered: a second Register, a LoginReq and a ConnectReq are out of role.
  ASSERT_TRUE(peer->send(register_frame(44, host_key())));
  ASSERT_TRUE(log.wait_for("收到与角色不符的帧 Register，忽略", kWait));
  ASSERT_TRUE(peer->send(protocol::make_frame(protocol::LoginReq{"a", "b"})));
  ASSERT_TRUE(log.wait_for("收到与角色不符的帧 LoginReq，忽略", kWait));
  ASSERT_TRUE(peer->send(connect_req_frame(43, admin_token())));
  ASSERT_TRUE(log.wait_for("收到与角色不符的帧 ConnectReq，忽略", kWait));
  EXPECT_TRUE(gateway.state().devices.route(43));
  EXPECT_FALSE(gateway.state().devices.route(44));
}

TEST(ControlConnectionTest, AnyReadFailureEndsTheConnectionAndItsRegistration) {
  log::testing::Capture log("ov_gateway");
  GatewayUnderTest gateway;
  struct Row {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Row> rows = {
      {"over-long header", header_declaring(FrameType::Heartbeat, protocol::kMaxPayload + 1)},
      {"bad magic", Bytes{'X', 'X', 1, 3, 0, 0, 0, 0}},
      {"unknown type", Bytes{'V', 'O', 1, 99, 0, 0, 0, 0}},
  };
  std::uint32_t id = 50;
  for (const Row& row : rows) {
    auto host = register_host(gateway, id);
    ASSERT_TRUE(host->send_bytes(row.bytes));
    EXPECT_TRUE(host->wait_closed(kWait)) << row.what;
    EXPECT_TRUE(log.wait_for("设备 " + std::to_string(id) + "(host) 断开，移除目录条目", kWait))
        << row.what;
    EXPECT_FALSE(gateway.state().devices.route(id)) << row.what;
    ++id;
  }
}

TEST(ControlConnectionTest, AnOldConnectionsEndLeavesTheNewerRegistration) {
  log::testing::Capture log("ov_gateway");
  GatewayUnderTest gateway;
  auto old_connection = register_host(gateway, 60, host_key(), "old");
  auto new_connection = register_host(gateway, 60, host_key(), "new");
  // The gateway closes its side only after the connection's end has been dealt with.
  old_connection->shutdown_send();
  ASSERT_TRUE(old_connection->wait_closed(kWait));
  auto controller = gateway.connect();
  ASSERT_TRUE(controller->send(connect_req_frame(60, admin_token())));
  EXPECT_TRUE(next_frame_of(*new_connection, FrameType::ConnectRelay));
  EXPECT_FALSE(log.contains("断开，移除目录条目"));
  new_connection->close();
  ASSERT_TRUE(log.wait_for("设备 60(new) 断开，移除目录条目", kWait));
}

TEST(ControlConnectionTest, TheReaperRemovesSilentDevicesOnly) {
  log::testing::Capture log("ov_gateway");
  GatewayUnderTest gateway;
  // The silence counts from the Register: the clock starts before it is sent.
  const auto start = std::chrono::steady_clock::now();
  auto silent = register_host(gateway, 70, host_key(), "silent");
  auto beating = register_host(gateway, 71, host_key(), "beating");
  ASSERT_TRUE(eventually([&] {
    (void)beating->send(raw_frame(FrameType::Heartbeat, Bytes(4, 0)));
    return !gateway.state().devices.route(70);
  }));
  const auto took = std::chrono::steady_clock::now() - start;
  const GatewayTiming timing = fast_timing();
  EXPECT_GT(took, timing.silence_limit - 50ms);
  EXPECT_LT(took, timing.silence_limit + timing.reaper_period + 1s);
  // The reaper removes the route before it writes its line: wait for the line.
  EXPECT_TRUE(log.wait_for("设备 70(silent) 心跳超时，标记离线并移除", kWait));
  EXPECT_TRUE(gateway.state().devices.route(71));
  // The reaped device's connection is closed, so that its host registers anew; its end
  // logs nothing more.
  EXPECT_TRUE(silent->wait_closed(kWait));
  EXPECT_TRUE(log.wait_for("设备 70 的控制连接已关闭（心跳超时），待其重连后重新注册", kWait));
  EXPECT_FALSE(gateway.state().devices.route(70));
  EXPECT_EQ(testsupport::count_containing(log, "设备 70(silent)"), 2u) << "registered, reaped";
  EXPECT_TRUE(gateway.state().devices.route(71));
}

TEST(ControlConnectionTest, AReapedHostsConnectionIsClosedAndTheHostRegistersAnew) {
  log::testing::Capture log("ov_gateway");
  testsupport::TempDir dir;
  auto store = Store::open((dir.path() / "gateway.db").string());
  ASSERT_TRUE(store) << store.error().chain();
  GatewayOptions options;
  options.store = std::make_shared<const Store>(std::move(*store));
  GatewayUnderTest gateway(options);
  rt::Runtime runtime({.worker_threads = 2});
  testsupport::HostSetup setup;
  setup.relay = true;
  setup.gateway_port = gateway.port();
  setup.listener = false;
  setup.timing.heartbeat = std::chrono::hours(1);  // the first at once, then silence
  testsupport::HostUnderTest host(runtime, setup);
  const std::string registered = fmt::format("设备 {}(e2e-host) 已注册", host.device_id());
  ASSERT_TRUE(log.wait_for(registered, kWait));
  EXPECT_TRUE(log.wait_for(
      fmt::format("设备 {}(e2e-host) 心跳超时，标记离线并移除", host.device_id()), kWait));
  EXPECT_TRUE(log.wait_for(
      fmt::format("设备 {} 的控制连接已关闭（心跳超时），待其重连后重新注册", host.device_id()),
      kWait));
  // The host saw its link end and registered on a new connection: it is listed again.
  EXPECT_TRUE(eventually([&] { return testsupport::count_containing(log, registered) >= 2; }));
}

TEST(FirstFrameTest, ABridgeConnectionsNextBytesStayInTheSocket) {
  // The first frame is read exactly: what follows BridgeAttach is relayed, not swallowed.
  GatewayUnderTest gateway;
  auto host = register_host(gateway, 80);
  auto controller = gateway.connect();
  const std::uint32_t session = open_session(*controller, *host, 80);
  auto ctrl_bridge = gateway.connect();
  Bytes first = attach_frame(session, 1, admin_token()).encode();
  const Bytes early{'e', 'a', 'r', 'l', 'y'};
  first.insert(first.end(), early.begin(), early.end());
  ASSERT_TRUE(ctrl_bridge->send_bytes(first));
  auto host_bridge = gateway.connect();
  ASSERT_TRUE(host_bridge->send(attach_frame(session, 2, host_key())));
  auto ack = host_bridge->read_frame(kWait);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->payload, Bytes{0});
  EXPECT_EQ(host_bridge->read_bytes(early.size(), kWait), early);
}

TEST(FirstFrameTest, AFirstFrameLargerThanAnyGenuineOneIsNotRead) {
  GatewayUnderTest gateway;
  auto peer = gateway.connect();
  // Declares one byte more than the largest sign-in; nothing more is sent.
  ASSERT_TRUE(peer->send_bytes(header_declaring(FrameType::LoginReq, 2 * (2 + 65535) + 1)));
  EXPECT_TRUE(peer->wait_closed(kWait));
  // The same length is fine once the connection is a control connection.
  auto host = register_host(gateway, 81);
  Bytes big = header_declaring(FrameType::Bridge, 2 * (2 + 65535) + 1);
  big.resize(big.size() + 2 * (2 + 65535) + 1, 0);
  ASSERT_TRUE(host->send_bytes(big));
  ASSERT_TRUE(host->send(list_frame(admin_token())));
  EXPECT_TRUE(next_frame_of(*host, FrameType::DeviceList));
}

TEST(FirstFrameTest, ASilentConnectionIsClosedAfterTheFirstFrameWait) {
  log::testing::Capture log("ov_gateway");
  GatewayUnderTest gateway;
  auto silent = gateway.connect();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(silent->wait_closed(kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, fast_timing().unauthenticated_wait - 50ms);
  // Half a header does not count as a first frame either.
  auto halting = gateway.connect();
  ASSERT_TRUE(halting->send_bytes(Bytes{'V', 'O', 1}));
  EXPECT_TRUE(halting->wait_closed(kWait));
  EXPECT_TRUE(eventually([&] { return gateway.state().connections->open() == 0; }));
  EXPECT_EQ(gateway.state().connections->unproven(), 0u);
}

TEST(FirstFrameTest, AtTheUnauthenticatedBoundANewcomerTakesTheOldestWaitingPlace) {
  log::testing::Capture log("ov_gateway");
  GatewayOptions options;
  options.limits.unauthenticated = 3;
  options.timing.unauthenticated_wait = 30s;
  GatewayUnderTest gateway(options);
  std::vector<std::unique_ptr<testsupport::RawPeer>> waiting;
  // Each has been served once (a stranger's list proves nothing): it waits for its next frame.
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(connect_from(gateway, "127.0.0." + std::to_string(21 + i)));
    ASSERT_TRUE(waiting.back()->send(list_frame(Bytes32{})));
    ASSERT_TRUE(next_frame_of(*waiting.back(), FrameType::DeviceList));
  }
  // Each newcomer takes the place of the one that has waited longest, which is closed. (A
  // source at its share takes nobody's place: here each address holds one.)
  auto newcomer = connect_from(gateway, "127.0.0.24");
  EXPECT_TRUE(waiting[0]->wait_closed(kWait));
  auto again = connect_from(gateway, "127.0.0.25");
  EXPECT_TRUE(waiting[1]->wait_closed(kWait));
  EXPECT_FALSE(waiting[2]->wait_closed(10ms));
  const std::size_t lines = testsupport::count_containing(log, "未认证的连接已达上限 3");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << "one warning a second at most";
  EXPECT_EQ(gateway.state().connections->unproven(), 3u);
  // The newcomers are served.
  for (auto* peer : {newcomer.get(), again.get()}) {
    ASSERT_TRUE(peer->send(register_frame(90, host_key())));
    EXPECT_TRUE(next_frame_of(*peer, FrameType::RegisterAck));
  }
}

TEST(OutboundQueueTest, APeerThatDoesNotReadIsClosedWhenItsQueueOverflowsInFramesOrBytes) {
  struct Row {
    const char* what;
    std::size_t frames;
    std::size_t bytes;
  };
  // Lists of a few kilobytes: two frames overflow the first; the second would take a million
  // frames, but their bytes pass its bound after a dozen.
  const Row rows[] = {
      {"frames", 2, GatewayLimits{}.outbound_bytes},
      {"bytes", 1'000'000, 64 * 1024},
  };
  for (const Row& row : rows) {
    log::testing::Capture log("ov_gateway");
    GatewayOptions options;
    options.limits.outbound_frames = row.frames;
    options.limits.outbound_bytes = row.bytes;
    options.limits.user.request_burst = 1'000'000;  // the queue's bounds are measured here
    options.timing.silence_limit = 60s;             // the hosts here send no heartbeats
    GatewayUnderTest gateway(options);
    // Device lists as big as names allow (each is cut to a few hundred bytes), asked for
    // often enough to fill the socket's buffers.
    std::vector<std::unique_ptr<testsupport::RawPeer>> hosts;
    for (std::uint32_t id = 1; id <= 20; ++id) {
      hosts.push_back(register_host(gateway, id, host_key(), std::string(60000, 'n')));
    }
    auto greedy = gateway.connect();
    for (int i = 0; i < 6000; ++i) {
      if (!greedy->send(list_frame(admin_token()))) break;
    }
    ASSERT_TRUE(log.wait_for("的发送队列已满（对端不读），关闭连接", kWait)) << row.what;
    EXPECT_TRUE(greedy->wait_closed(kWait)) << row.what;
    EXPECT_EQ(testsupport::count_containing(log, "的发送队列已满"), 1u) << row.what;
    // The others are served as before.
    auto polite = gateway.connect();
    ASSERT_TRUE(polite->send(list_frame(admin_token()))) << row.what;
    auto list = next_frame_of(*polite, FrameType::DeviceList);
    ASSERT_TRUE(list) << row.what;
    auto decoded = protocol::DeviceList::decode(list->payload);
    ASSERT_TRUE(decoded) << row.what;
    EXPECT_EQ(decoded->entries.size(), 20u) << row.what;
  }
}

TEST(OutboundQueueTest, AWriterEndedWhileWritingGivesTheBytesItNeverWroteBackToTheirUser) {
  UserPolicy policy;
  policy.queued_bytes = 8 << 20;
  auto account = std::make_shared<UserAccount>(7, policy, std::chrono::steady_clock::now());
  std::size_t queued = 0;
  {
    rt::Runtime runtime({.worker_threads = 1});
    using asio::ip::tcp;
    // A peer that reads nothing, with a small window: the writer's first big frame waits.
    tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(runtime.executor());
    peer.open(tcp::v4());
    peer.set_option(asio::socket_base::receive_buffer_size(4096));
    peer.connect(acceptor.local_endpoint());
    auto socket = std::make_shared<tcp::socket>(acceptor.accept());
    limit_send_buffer(*socket, 4096);
    ControlChannel channel = make_control_channel(16, 8 << 20, [](CloseCause) {});
    channel.sender.charge_to(account);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(channel.sender.send({FrameType::DeviceList, Bytes(256 * 1024, 1)}));
    }
    queued = account->queued();
    (void)runtime.spawn(
        gateway_writer_task(socket, channel.receiver, std::move(channel.charge), nullptr));
    std::this_thread::sleep_for(100ms);  // it writes what the window takes, then waits
    ASSERT_EQ(account->queued(), queued) << "nothing was written whole";
    // The runtime goes with the writer in the middle of its write: its coroutine is
    // destroyed, not resumed.
  }
  // What it never wrote no longer counts for the user, as when it ends by itself.
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(account->queued(), 0u);
}

}  // namespace
}  // namespace ov::gateway
