// The real `ovalink gateway` with a database file, a relay-mode host registering with it,
// and a controller that signs in, lists the host, asks for it and runs the v2 handshake
// and an echo through the gateway's bridge; the administrative subcommands then show the
// session and the audit rows.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "controller/connect/hello_v2.h"
#include "crypto/credential.h"
#include "crypto/labels.h"
#include "protocol/gateway_payloads.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/host_under_test.h"
#include "tests/support/netns.h"
#include "tests/support/ports.h"
#include "tests/support/raw_peer.h"
#include "tests/support/temp_dir.h"
#include "transport/frame_io.h"

namespace ov::e2e {
namespace {

using protocol::FrameType;
using testsupport::Child;
using testsupport::HostSetup;
using testsupport::HostUnderTest;
using testsupport::RawPeer;

std::string ovalink() {
#ifdef OV_OVALINK_PATH
  return OV_OVALINK_PATH;
#else
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "apps" /
          "ovalink" / "ovalink")
      .string();
#endif
}

/// Standard output of `ovalink gateway --db DB args…` once it has ended (empty on failure).
std::string admin(const std::string& db, std::vector<std::string> args) {
  args.insert(args.begin(), {"gateway", "--db", db});
  Child child(ovalink(), args, {});
  const int code = child.finish();
  EXPECT_EQ(code, 0) << child.err();
  return child.out();
}

/// The next frame of `type` on `peer`, skipping others.
std::optional<protocol::Frame> next_of(RawPeer& peer, FrameType type) {
  for (;;) {
    auto frame = peer.read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    if (!frame || frame->frame_type == type) return frame;
  }
}

/// The controller's bridge: BridgeAttach as role 1 with the bearer token, its
/// acknowledgement, then the v2 handshake with the bridge label.
asio::awaitable<Result<controller::SessionLink>> bridge_handshake(std::uint16_t port,
                                                                  std::uint32_t session_id,
                                                                  Bytes32 token, std::string code,
                                                                  std::uint32_t device_id) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket.async_connect(at, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(Error(ec.message()));
  const auto attach = protocol::make_frame(
      protocol::BridgeAttach{session_id, protocol::kBridgeRoleController, token});
  if (auto written = co_await transport::write_frame(&socket, attach); !written) {
    co_return std::unexpected(Error::from(written.error()));
  }
  auto ack = co_await transport::read_frame(&socket);
  if (!ack) co_return std::unexpected(Error::from(ack.error()));
  if (ack->frame_type != FrameType::BridgeAttachAck || ack->payload != Bytes{0}) {
    co_return std::unexpected(Error("bridge not attached"));
  }
  co_return co_await controller::hello_v2_client(
      std::move(socket), crypto::Secret32(crypto::key_from_text(code)), crypto::kBridgeV2Label,
      std::nullopt, device_id, handshake_timing());
}

TEST(GatewayE2eTest, SignInListConnectAndEchoThroughTheRealGateway) {
  testsupport::TempDir dir;
  const std::string db = (dir.path() / "gw" / "gateway.db").string();
  EXPECT_EQ(admin(db, {"user-add", "--name", "alice", "--password", "secret-1"}),
            "用户已创建：#1 alice（operator）\n");
  const std::uint16_t port = testsupport::free_tcp_port();
  Child gateway(ovalink(), {"gateway", "--bind", "127.0.0.1:" + std::to_string(port), "--db", db},
                {});
  ASSERT_TRUE(gateway.wait_for("ov-gateway 运行中: 127.0.0.1:" + std::to_string(port)))
      << gateway.err();
  EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  rt::Runtime runtime({.worker_threads = 4});
  HostSetup setup;
  setup.relay = true;
  setup.gateway_port = port;
  HostUnderTest host(runtime, setup);
  const std::uint32_t device = host.device_id();

  // Sign in, then wait for the host's registration in the list (the rights: alice holds
  // full control of the default group).
  EXPECT_FALSE(
      admin(db, {"grant", "--user", "alice", "--group", "default", "--level", "2"}).empty());
  RawPeer controller(port);
  ASSERT_TRUE(controller.send(protocol::make_frame(protocol::LoginReq{"alice", "secret-1"})));
  auto login = next_of(controller, FrameType::LoginAck);
  ASSERT_TRUE(login);
  auto ack = protocol::LoginAck::decode(login->payload);
  ASSERT_TRUE(ack && ack->status == 0 && ack->token);
  const Bytes32 token = *ack->token;
  ASSERT_TRUE(eventually(
      [&] {
        if (!controller.send(protocol::make_frame(protocol::ListDevices{token, std::nullopt}))) {
          return false;
        }
        auto frame = next_of(controller, FrameType::DeviceList);
        if (!frame) return false;
        auto list = protocol::DeviceList::decode(frame->payload);
        return list && list->entries.size() == 1 && list->entries[0].device_id == device &&
               list->entries[0].group == "default" && list->entries[0].online;
      },
      kWait));

  // Ask for the host: the gateway relays, the host answers and attaches its bridge.
  ASSERT_TRUE(controller.send(protocol::make_frame(protocol::ConnectReq{device, token, {}})));
  auto answer = next_of(controller, FrameType::ConnectAck);
  ASSERT_TRUE(answer);
  auto connect = protocol::ConnectAck::decode(answer->payload);
  ASSERT_TRUE(connect);
  ASSERT_EQ(connect->status, 0);
  {
    auto link = runtime.block_on(
        bridge_handshake(port, connect->session_id, token, host.access_code(), device));
    ASSERT_TRUE(link) << link.error().chain();
    auto echoed = runtime.block_on(echo(&*link, "through the real gateway"));
    ASSERT_TRUE(echoed) << echoed.error().chain();
    EXPECT_EQ(*echoed, host_echo(device, "through the real gateway"));
  }

  // The rows: the session is recorded as bridged, the audit holds the sign-in and request.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string sessions = admin(db, {"sessions"});
        return sessions.find("bridged") != std::string::npos;
      },
      kWait));
  const std::string audit = admin(db, {"audit"});
  for (const char* action : {"login", "conn_req", "register"}) {
    EXPECT_NE(audit.find(action), std::string::npos) << action << " in\n" << audit;
  }
  gateway.stop();
}

TEST(GatewayE2eTest, TheBuiltInPassPhraseIsWarnedAboutOffLoopbackOnly) {
  constexpr std::string_view kWarning = "正在使用内置共享口令且监听";
  struct Case {
    const char* bind;
    std::vector<std::string> pass;
    bool warned;
  };
  // Off loopback inside a private network namespace of the test's own.
  for (const Case& c :
       {Case{"0.0.0.0", {}, true}, Case{"0.0.0.0", {"--token-pass", "own-phrase"}, false},
        Case{"127.0.0.1", {}, false}}) {
    const std::string bind =
        std::string(c.bind) + ":" + std::to_string(testsupport::free_tcp_port());
    std::vector<std::string> args = {"-n", ovalink(), "gateway", "--bind", bind};
    args.insert(args.end(), c.pass.begin(), c.pass.end());
    Child gateway("/usr/bin/unshare", args, {});
    if (!gateway.wait_for("ov-gateway 运行中: " + bind)) {
      if (gateway.err().find("unshare:") != std::string::npos) {
        OV_NETNS_UNAVAILABLE("no private network namespace here: " << gateway.err());
      }
      FAIL() << bind << ": " << gateway.out() << gateway.err();
    }
    gateway.stop();
    EXPECT_EQ(gateway.out().find(kWarning) != std::string::npos, c.warned) << bind << "\n"
                                                                           << gateway.out();
  }
}

TEST(GatewayE2eTest, StartsOnTheChosenPortStopsOnCtrlCAndRefusesAnUnopenableDatabase) {
  testsupport::TempDir dir;
  const std::string db = (dir.path() / "gateway.db").string();
  Child gateway(ovalink(), {"gateway", "--bind", "127.0.0.1:0", "--db", db}, {});
  ASSERT_TRUE(gateway.wait_for("（Ctrl+C 退出）\n")) << gateway.err();
  const std::string banner = "ov-gateway 运行中: 127.0.0.1:";
  const auto at = gateway.out().find(banner);
  ASSERT_NE(at, std::string::npos) << gateway.out();
  const auto port = std::stoi(gateway.out().substr(at + banner.size()));
  EXPECT_GT(port, 0);
  EXPECT_EQ(gateway.out().find("管理面已启用：" + db + "\n"), 0u) << gateway.out();
  EXPECT_NE(
      gateway.out().find("网关已启动，监听 127.0.0.1:" + std::to_string(port) + "（管理面已启用）"),
      std::string::npos);

  // Ctrl+C with a connection open and a session relaying: the stop line, code 0, the peer sees
  // its end, and the session's row ends in this run ("gateway_stop").
  RawPeer peer(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(peer.send(protocol::make_frame(protocol::ListDevices{})));
  ASSERT_TRUE(next_of(peer, FrameType::DeviceList));
  const Bytes32 host_key{7, 7, 7};
  const Bytes32 admin_key = crypto::key_from_text(crypto::kDefaultTokenPass);
  RawPeer host(static_cast<std::uint16_t>(port));
  protocol::Register reg;
  reg.device_id = 77;
  reg.token = host_key;  // taken on first use
  reg.name = "stopping";
  ASSERT_TRUE(host.send(protocol::make_frame(reg)));
  ASSERT_TRUE(next_of(host, FrameType::RegisterAck));
  ASSERT_TRUE(peer.send(protocol::make_frame(protocol::ConnectReq{77, admin_key, {}})));
  auto relay = next_of(host, FrameType::ConnectRelay);
  ASSERT_TRUE(relay);
  const auto session = protocol::ConnectRelay::decode(relay->payload);
  ASSERT_TRUE(session);
  ASSERT_TRUE(
      host.send(protocol::make_frame(protocol::ConnectAck{session->session_id, 0, std::nullopt})));
  ASSERT_TRUE(next_of(peer, FrameType::ConnectAck));
  RawPeer ctrl_side(static_cast<std::uint16_t>(port));
  RawPeer host_side(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(ctrl_side.send(protocol::make_frame(
      protocol::BridgeAttach{session->session_id, protocol::kBridgeRoleController, admin_key})));
  ASSERT_TRUE(host_side.send(protocol::make_frame(
      protocol::BridgeAttach{session->session_id, protocol::kBridgeRoleHost, host_key})));
  ASSERT_TRUE(next_of(ctrl_side, FrameType::BridgeAttachAck));
  ASSERT_TRUE(next_of(host_side, FrameType::BridgeAttachAck));
  gateway.interrupt();
  EXPECT_EQ(gateway.finish(), 0) << gateway.err();
  EXPECT_NE(gateway.out().find("收到退出信号，关闭\n"), std::string::npos) << gateway.out();
  EXPECT_TRUE(peer.wait_closed(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
  const std::string sessions = admin(db, {"sessions"});
  EXPECT_NE(sessions.find("gateway_stop"), std::string::npos) << sessions;

  // A database that cannot be created: code 1 before any banner.
  std::filesystem::create_directory(dir.path() / "file");
  const std::string blocked = (dir.path() / "file" / "gateway.db").string();
  std::filesystem::create_directory(blocked);  // a folder where the file should be
  Child refused(ovalink(), {"gateway", "--bind", "127.0.0.1:0", "--db", blocked}, {});
  EXPECT_EQ(refused.finish(), 1);
  EXPECT_EQ(refused.out().find("ov-gateway 运行中"), std::string::npos) << refused.out();
  EXPECT_EQ(refused.out().find("管理面已启用"), std::string::npos) << refused.out();
  EXPECT_NE(refused.err().find("打开数据库 " + blocked + " 失败"), std::string::npos)
      << refused.err();
}

TEST(GatewayE2eTest, SubcommandsShowNoLogLinesAndNoProgramUsesADatabaseOthersMayWrite) {
  testsupport::TempDir dir;
  const std::string db = (dir.path() / "gateway.db").string();
  (void)admin(db, {"user-add", "--name", "alice", "--password", "secret1"});

  // Readable by others: used, with the warning in the server's log and nowhere else.
  std::filesystem::permissions(db, std::filesystem::perms(0644));
  Child listed(ovalink(), {"gateway", "--db", db, "user-list"}, {});
  EXPECT_EQ(listed.finish(), 0) << listed.err();
  EXPECT_EQ(listed.err(), "") << "a subcommand has no console log";
  EXPECT_NE(listed.out().find("alice"), std::string::npos) << listed.out();
  Child server(ovalink(), {"gateway", "--bind", "127.0.0.1:0", "--db", db}, {});
  ASSERT_TRUE(server.wait_for("（Ctrl+C 退出）\n")) << server.err();
  server.interrupt();
  EXPECT_EQ(server.finish(), 0) << server.err();
  EXPECT_NE(server.out().find("其他用户可读（权限 0644）"), std::string::npos) << server.out();

  // Writable by others: refused by the subcommands and the server alike.
  std::filesystem::permissions(db, std::filesystem::perms(0666));
  for (std::vector<std::string> args : {std::vector<std::string>{"gateway", "--db", db, "audit"},
                                        {"gateway", "--bind", "127.0.0.1:0", "--db", db}}) {
    Child refused(ovalink(), args, {});
    EXPECT_EQ(refused.finish(), 1) << args.back();
    EXPECT_EQ(refused.out().find("ov-gateway 运行中"), std::string::npos) << refused.out();
    EXPECT_NE(refused.err().find("其他用户可写，权限 0666），拒绝加载"), std::string::npos)
        << refused.err();
  }
}

}  // namespace
}  // namespace ov::e2e
