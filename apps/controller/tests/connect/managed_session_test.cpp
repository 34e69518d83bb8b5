/*
 * Tests ManagedSession, which connect_with_fallback builds by trying a direct address first and
 * falling back to a gateway bridge. A ManagedSession also rebuilds its link when a receive finds
 * the link broken. The fixture owns scripted roads: a direct listener, a gateway and one host. Its
 * helpers make the host accept a direct handshake, or make the gateway bridge to it, each with a
 * chosen session id. connect spawns the connection task, lets a caller's function play the far
 * end, then joins. Tests check the path label, retries left, rebuild count and counted log lines
 * after each step.
 */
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
#include "controller/tests/scripted_roads.h"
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
using session::SessionMessage;

/// A host reachable directly and through a gateway, both scripted.
class ManagedSessionTest : public ::testing::Test {
 protected:
  ManagedSessionTest() {
    // Discovery finds no devices, so only the configured direct address or the bridge can be
    // tried.
    tools_.discover = testing::NoDevices().fn();
    // The long answer waits keep slow scripted peers from timing out the direct and bridge
    // handshakes.
    tools_.handshake.answer_wait = 10s;
    tools_.bridge.handshake.answer_wait = 10s;
  }

  ConnectConfig config(std::optional<asio::ip::tcp::endpoint> direct) {
    ConnectConfig c = ConnectConfig::make(roads_.gateway().endpoint(), kCode, kDevice);
    c.direct_addr = direct;
    // The long probe timeout means a failed direct attempt comes from the peer's answer, not from
    // the clock.
    c.probe_timeout = 10s;
    return c;
  }
  std::optional<session::SessionKey> host_accepts_direct(std::uint32_t session_id,
                                                         const std::string& credential = kCode) {
    return roads_.host_accepts_direct(session_id, credential);
  }
  std::optional<session::SessionKey> gateway_bridges(std::uint32_t session_id) {
    return roads_.gateway_bridges(session_id);
  }
  HostPeer* host() { return &roads_.host(); }
  /// connect_with_fallback while `far_end` plays the other side.
  std::optional<ManagedSession> connect(ConnectConfig c, const std::function<bool()>& far_end) {
    auto task = rt_.spawn(connect_with_fallback(std::move(c), tools_));
    // The far end is played on the test thread while the task is in flight. Its result is only
    // checked, so the join below still runs.
    EXPECT_TRUE(far_end());
    auto joined = rt_.block_on(task.join());
    // A task that failed to join and a connect that returned an error both end in a test failure
    // and an empty result.
    if (!joined || !*joined) {
      ADD_FAILURE() << (joined ? joined->error().chain() : "not joined");
      return std::nullopt;
    }
    return std::move(**joined);
  }

  log::testing::Capture log_{"ov_controller"};
  rt::Runtime rt_{{.worker_threads = 2}};
  scripted::ScriptedRoads roads_{rt_};
  ConnectTools tools_;
};

TEST_F(ManagedSessionTest, ARefusingDirectAddressFallsBackToTheBridge) {
  // A free TCP port with no listener, so the direct connect is refused and the bridge is tried.
  const asio::ip::tcp::endpoint refusing(asio::ip::make_address("127.0.0.1"),
                                         testsupport::free_tcp_port());
  auto managed = connect(config(refusing), [&] { return gateway_bridges(21).has_value(); });
  ASSERT_TRUE(managed);
  ManagedSession& session = *managed;
  EXPECT_TRUE(session.on_bridge());
  EXPECT_EQ(session.path_label(), "P2 网关桥接");
  EXPECT_EQ(session.direct_addr(), std::nullopt);
  // A session that fell back while connecting has no direct address and no direct retries.
  EXPECT_EQ(session.direct_retries_left(), 0u);
  EXPECT_EQ(session.link().session_id(), 21u);
  EXPECT_EQ(testsupport::count_containing(log_, "直连握手失败（"), 1u);
  EXPECT_EQ(testsupport::count_containing(
                log_, "走网关桥接路径（" + endpoint_text(roads_.gateway().endpoint())),
            1u);
}

TEST_F(ManagedSessionTest, WithoutDiscoveryOrAddressTheBridgeIsTakenAtOnce) {
  auto managed = connect(config(std::nullopt), [&] { return gateway_bridges(5).has_value(); });
  ASSERT_TRUE(managed);
  ManagedSession& session = *managed;
  EXPECT_TRUE(session.on_bridge());
  // No log line mentions the direct path, so no direct attempt was made.
  EXPECT_EQ(testsupport::count_containing(log_, "直连"), 0u);
}

TEST_F(ManagedSessionTest, ADirectSessionRebuildsDirectlyThenMovesToTheBridgeForGood) {
  std::optional<session::SessionKey> key;
  auto managed = connect(config(roads_.direct().endpoint()), [&] {
    key = host_accepts_direct(1);
    return key.has_value();
  });
  ASSERT_TRUE(managed);
  ManagedSession& session = *managed;
  EXPECT_EQ(session.path_label(), "P1 直连");
  // A direct session starts with 2 direct rebuilds. The counts below fall to 1 after a direct
  // rebuild and to 0 once the session moves to the bridge.
  EXPECT_EQ(session.direct_retries_left(), 2u);
  EXPECT_EQ(session.direct_addr(), roads_.direct().endpoint());

  // The link breaks: the receive rebuilds directly and returns at once with nothing, so
  // that the caller can ask the new link for what the old one lost; what the new link
  // brings waits for the next receive.
  host()->close();
  // The receive is spawned first, so that it meets the closed link and starts the direct rebuild,
  // which the host then accepts with session id 2.
  auto received = rt_.spawn(session.recv(60s));
  key = host_accepts_direct(2);
  ASSERT_TRUE(key);
  ASSERT_TRUE(rt_.block_on(host()->send(*key, SessionMessage::Text{"again"})));
  auto rebuilt = rt_.block_on(received.join());
  ASSERT_TRUE(rebuilt && *rebuilt) << (rebuilt ? rebuilt->error().chain() : "not joined");
  EXPECT_FALSE(**rebuilt) << "the receive went on on the new link";
  EXPECT_EQ(session.rebuild_count(), 1u);
  auto got = rt_.block_on(session.recv(10s));
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().chain());
  EXPECT_EQ(**got, SessionMessage(SessionMessage::Text{"again"}));
  EXPECT_EQ(session.rebuild_count(), 1u);
  EXPECT_EQ(session.direct_retries_left(), 1u);
  EXPECT_FALSE(session.on_bridge());
  EXPECT_EQ(testsupport::count_containing(
                log_, "直连重连（剩 1 次）：" + endpoint_text(roads_.direct().endpoint())),
            1u);

  // It breaks again and the host now refuses the direct handshake: the session moves to the
  // bridge, and stays there.
  host()->close();
  auto again = rt_.spawn(session.recv(60s));
  // The credential differs, so the host refuses the direct rebuild. The session then takes the
  // bridge, which the gateway sets up with session id 4.
  EXPECT_FALSE(host_accepts_direct(3, "some other code"));
  key = gateway_bridges(4);
  ASSERT_TRUE(key);
  ASSERT_TRUE(rt_.block_on(host()->send(*key, SessionMessage::Text{"over the bridge"})));
  auto moved = rt_.block_on(again.join());
  ASSERT_TRUE(moved && *moved && !**moved);
  auto bridged = rt_.block_on(session.recv(10s));
  ASSERT_TRUE(bridged && *bridged);
  EXPECT_EQ(**bridged, SessionMessage(SessionMessage::Text{"over the bridge"}));
  // Sending goes over the new bridged link, under the key of session 4.
  auto sent = rt_.block_on(session.send(SessionMessage::Text{"reply"}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(rt_.block_on(host()->receive(*key)), SessionMessage(SessionMessage::Text{"reply"}));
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
  host()->close();
  auto received = rt_.spawn(session.recv(10s));
  // The gateway's control connection reads the connect request and answers with a refusing
  // ConnectAck.
  roads_.accept_control();
  ASSERT_TRUE(rt_.block_on(roads_.control().read()));
  ASSERT_TRUE(rt_.block_on(
      roads_.control().write(protocol::make_frame(protocol::ConnectAck{0, 2, std::nullopt}))));
  auto got = rt_.block_on(received.join());
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // The refusal reaches the caller as the receive's error, and neither the rebuild count nor the
  // bridge path changes.
  EXPECT_EQ(got->error().chain(), "连接被拒：OFFLINE");
  EXPECT_EQ(session.rebuild_count(), 0u);
  EXPECT_TRUE(session.on_bridge());
}

}  // namespace
}  // namespace ov::controller
