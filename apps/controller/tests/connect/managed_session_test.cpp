#include "controller/connect/managed_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/tests/cmd_fixture.h"
#include "controller/tests/connected.h"
#include "controller/tests/scripted_host.h"
#include "crypto/credential.h"
#include "crypto/labels.h"
#include "log/testing.h"
#include "protocol/gateway_payloads.h"
#include "runtime/runtime.h"
#include "tests/support/log_count.h"
#include "tests/support/ports.h"

namespace ov::controller {
namespace {

using namespace std::chrono_literals;
using scripted::HostPeer;
using scripted::kCode;
using scripted::kDevice;
using scripted::Listener;
using session::SessionMessage;

/// A host reachable directly (its listener) and through a gateway (played by the test on a
/// listener of its own), both scripted.
class ManagedSessionTest : public ::testing::Test {
 protected:
  ManagedSessionTest() {
    tools_.discover = testing::NoDevices().fn();
    tools_.handshake.answer_wait = 10s;
    tools_.bridge.handshake.answer_wait = 10s;
  }

  ConnectConfig config(std::optional<asio::ip::tcp::endpoint> direct) const {
    ConnectConfig c = ConnectConfig::make(gateway_.endpoint(), kCode, kDevice);
    c.direct_addr = direct;
    c.probe_timeout = 10s;
    return c;
  }
  /// The host's side of a direct connection: the handshake under `credential` (the host
  /// refuses a wrong one). The session key on success.
  std::optional<session::SessionKey> host_accepts_direct(std::uint32_t session_id,
                                                         const std::string& credential = kCode) {
    host_ = std::make_unique<HostPeer>(rt_.block_on(direct_.accept()));
    return rt_.block_on(
        host_->accept_v2(crypto::key_from_text(credential), crypto::kDirectV2Label, session_id));
  }
  /// The gateway's and the host's side of a bridge: ConnectReq, ConnectAck, BridgeAttach,
  /// BridgeAttachAck, then the handshake through it.
  std::optional<session::SessionKey> gateway_bridges(std::uint32_t session_id) {
    control_ = std::make_unique<HostPeer>(rt_.block_on(gateway_.accept()));
    auto request = rt_.block_on(control_->read());
    if (!request || request->frame_type != protocol::FrameType::ConnectReq) return std::nullopt;
    if (!rt_.block_on(control_->write(
            protocol::make_frame(protocol::ConnectAck{session_id, 0, std::nullopt})))) {
      return std::nullopt;
    }
    host_ = std::make_unique<HostPeer>(rt_.block_on(gateway_.accept()));
    auto attach = rt_.block_on(host_->read());
    if (!attach || attach->frame_type != protocol::FrameType::BridgeAttach) return std::nullopt;
    if (!rt_.block_on(host_->write(protocol::make_frame(protocol::BridgeAttachAck{0})))) {
      return std::nullopt;
    }
    return rt_.block_on(
        host_->accept_v2(crypto::key_from_text(kCode), crypto::kBridgeV2Label, session_id));
  }
  /// connect_with_fallback while `far_end` plays the other side.
  std::optional<ManagedSession> connect(ConnectConfig c, const std::function<bool()>& far_end) {
    auto task = rt_.spawn(connect_with_fallback(std::move(c), tools_));
    EXPECT_TRUE(far_end());
    auto joined = rt_.block_on(task.join());
    if (!joined || !*joined) {
      ADD_FAILURE() << (joined ? joined->error().chain() : "not joined");
      return std::nullopt;
    }
    return std::move(**joined);
  }

  log::testing::Capture log_{"ov_controller"};
  rt::Runtime rt_{{.worker_threads = 2}};
  Listener direct_{rt_.executor()};
  Listener gateway_{rt_.executor()};
  ConnectTools tools_;
  std::unique_ptr<HostPeer> host_;
  std::unique_ptr<HostPeer> control_;
};

TEST_F(ManagedSessionTest, ARefusingDirectAddressFallsBackToTheBridge) {
  const asio::ip::tcp::endpoint refusing(asio::ip::make_address("127.0.0.1"),
                                         testsupport::free_tcp_port());
  auto managed = connect(config(refusing), [&] { return gateway_bridges(21).has_value(); });
  ASSERT_TRUE(managed);
  ManagedSession& session = *managed;
  EXPECT_TRUE(session.on_bridge());
  EXPECT_EQ(session.path_label(), "P2 网关桥接");
  EXPECT_EQ(session.direct_addr(), std::nullopt);
  EXPECT_EQ(session.direct_retries_left(), 0u);
  EXPECT_EQ(session.link().session_id(), 21u);
  EXPECT_EQ(testsupport::count_containing(log_, "直连握手失败（"), 1u);
  EXPECT_EQ(
      testsupport::count_containing(log_, "走网关桥接路径（" + endpoint_text(gateway_.endpoint())),
      1u);
}

TEST_F(ManagedSessionTest, WithoutDiscoveryOrAddressTheBridgeIsTakenAtOnce) {
  auto managed = connect(config(std::nullopt), [&] { return gateway_bridges(5).has_value(); });
  ASSERT_TRUE(managed);
  ManagedSession& session = *managed;
  EXPECT_TRUE(session.on_bridge());
  EXPECT_EQ(testsupport::count_containing(log_, "直连"), 0u);
}

TEST_F(ManagedSessionTest, ADirectSessionRebuildsDirectlyThenMovesToTheBridgeForGood) {
  std::optional<session::SessionKey> key;
  auto managed = connect(config(direct_.endpoint()), [&] {
    key = host_accepts_direct(1);
    return key.has_value();
  });
  ASSERT_TRUE(managed);
  ManagedSession& session = *managed;
  EXPECT_EQ(session.path_label(), "P1 直连");
  EXPECT_EQ(session.direct_retries_left(), 2u);
  EXPECT_EQ(session.direct_addr(), direct_.endpoint());

  // The link breaks: the receive rebuilds directly and receives on the new link.
  host_->close();
  auto received = rt_.spawn(session.recv(10s));
  key = host_accepts_direct(2);
  ASSERT_TRUE(key);
  ASSERT_TRUE(rt_.block_on(host_->send(*key, SessionMessage::Text{"again"})));
  auto got = rt_.block_on(received.join());
  ASSERT_TRUE(got && *got && **got) << (got && !*got ? got->error().chain() : "");
  EXPECT_EQ(***got, SessionMessage(SessionMessage::Text{"again"}));
  EXPECT_EQ(session.rebuild_count(), 1u);
  EXPECT_EQ(session.direct_retries_left(), 1u);
  EXPECT_FALSE(session.on_bridge());
  EXPECT_EQ(testsupport::count_containing(
                log_, "直连重连（剩 1 次）：" + endpoint_text(direct_.endpoint())),
            1u);

  // It breaks again and the host now refuses the direct handshake: the receive goes on
  // through the bridge, and the session stays there.
  host_->close();
  auto again = rt_.spawn(session.recv(10s));
  EXPECT_FALSE(host_accepts_direct(3, "some other code"));
  key = gateway_bridges(4);
  ASSERT_TRUE(key);
  ASSERT_TRUE(rt_.block_on(host_->send(*key, SessionMessage::Text{"over the bridge"})));
  auto bridged = rt_.block_on(again.join());
  ASSERT_TRUE(bridged && *bridged && **bridged);
  EXPECT_EQ(***bridged, SessionMessage(SessionMessage::Text{"over the bridge"}));
  auto sent = rt_.block_on(session.send(SessionMessage::Text{"reply"}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(rt_.block_on(host_->receive(*key)), SessionMessage(SessionMessage::Text{"reply"}));
  EXPECT_EQ(session.rebuild_count(), 2u);
  EXPECT_EQ(session.direct_retries_left(), 0u);
  EXPECT_TRUE(session.on_bridge());
  EXPECT_EQ(session.path_label(), "P2 网关桥接");
  EXPECT_EQ(testsupport::count_containing(log_, "直连重连失败（"), 1u);
  EXPECT_EQ(testsupport::count_containing(log_, "路径已从 P1 直连降级为 P2 网关桥接"), 1u);

  // A receive that only times out rebuilds nothing.
  auto quiet = rt_.block_on(session.recv(50ms));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  EXPECT_EQ(session.rebuild_count(), 2u);
}

TEST_F(ManagedSessionTest, AFailedBridgeRebuildLeavesTheSessionAsItWas) {
  auto managed = connect(config(std::nullopt), [&] { return gateway_bridges(8).has_value(); });
  ASSERT_TRUE(managed);
  ManagedSession& session = *managed;
  host_->close();
  auto received = rt_.spawn(session.recv(10s));
  control_ = std::make_unique<HostPeer>(rt_.block_on(gateway_.accept()));
  ASSERT_TRUE(rt_.block_on(control_->read()));
  ASSERT_TRUE(rt_.block_on(
      control_->write(protocol::make_frame(protocol::ConnectAck{0, 2, std::nullopt}))));
  auto got = rt_.block_on(received.join());
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().chain(), "连接被拒：OFFLINE");
  EXPECT_EQ(session.rebuild_count(), 0u);
  EXPECT_TRUE(session.on_bridge());
}

}  // namespace
}  // namespace ov::controller
