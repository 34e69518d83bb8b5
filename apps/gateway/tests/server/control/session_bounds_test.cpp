// What sessions may hold, through a real gateway on a real database file: a user's and a
// device's live sessions (a relay counts until it ends, however quiet), the sessions a user
// and all users open in a while (a quiet user is not kept out by busy ones), and the room
// that signed-in peers and their bridges leave for a fresh sign-in; and an attach that proves
// itself only once it is matched with its session.

#include "gateway/server/control/session_bounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/server/user_limits/user_account.h"
#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/server/stored_gateway_test.h"
#include "gateway/tests/store_fixture.h"
#include "tests/support/eventually.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::FrameType;
using testsupport::eventually;
using testsupport::RawPeer;

/// Both bridge connections of `session`, relaying: the controller's with `token`, the host's
/// with the pass phrase's key.
struct Relay {
  std::unique_ptr<RawPeer> ctrl;
  std::unique_ptr<RawPeer> host;
};

Relay relay(const GatewayUnderTest& gateway, std::uint32_t session, const Bytes32& token) {
  Relay out{gateway.connect(), gateway.connect()};
  EXPECT_TRUE(out.ctrl->send(attach_frame(session, protocol::kBridgeRoleController, token)));
  EXPECT_TRUE(out.host->send(attach_frame(session, protocol::kBridgeRoleHost, host_key())));
  EXPECT_EQ(attach_status(*out.ctrl), 0);
  EXPECT_EQ(attach_status(*out.host), 0);
  return out;
}

/// A gateway with "alice", "bob" and "carol" (passwords "<name>-pass", user ids 1 to 3), all
/// in full control of the default group, and hosts 8 and 9 registered with the pass phrase.
class SessionBoundsTest : public StoredGatewayTest {
 protected:
  void start(GatewayOptions options) {
    add_full_control_users(*store_, {"alice", "bob", "carol"});
    options.store = store_;
    options.timing.silence_limit = std::chrono::hours(1);
    options.timing.unauthenticated_wait = std::chrono::seconds(60);
    options.timing.controller_idle = std::chrono::minutes(10);
    options.timing.attach_wait = std::chrono::seconds(30);
    gateway_.emplace(options);
    hosts_[0] = register_host(*gateway_, 8);
    hosts_[1] = register_host(*gateway_, 9);
  }

  Bytes32 token_of(const std::string& name) { return testing::token_of(*gateway_, name); }

  RawPeer& host(std::uint32_t device) { return *hosts_[device - 8]; }

  std::optional<GatewayUnderTest> gateway_;
  std::unique_ptr<RawPeer> hosts_[2];
};

TEST_F(SessionBoundsTest, LiveSessionsAreBoundedPerUserAndPerDeviceUntilTheirRelaysEnd) {
  GatewayOptions options;
  options.limits.user.live_sessions = 2;
  options.limits.sessions_per_device = 3;
  start(options);
  const Bytes32 alice = token_of("alice");
  const Bytes32 bob = token_of("bob");
  auto alices = gateway_->connect();
  auto bobs = gateway_->connect();

  // Alice's two sessions relay, quiet: they hold her bound.
  std::vector<Relay> relays;
  for (int i = 0; i < 2; ++i) {
    const Requested asked = request_session(*alices, host(8), 8, alice);
    ASSERT_EQ(asked.status, 0) << i;
    relays.push_back(relay(*gateway_, asked.session, alice));
  }
  auto another = gateway_->connect();
  EXPECT_EQ(request_session(*another, host(9), 9, alice).status, 3)
      << "from any of her connections";
  EXPECT_TRUE(log_.wait_for("用户 id 1 进行中的会话已达上限 2，拒绝", kWait));

  // The device's bound counts every user's sessions, a request waiting for its bridges too.
  EXPECT_EQ(request_session(*bobs, host(8), 8, bob).status, 0);
  EXPECT_EQ(request_session(*bobs, host(8), 8, bob).status, 3);
  EXPECT_TRUE(log_.wait_for("设备 8 进行中的会话已达上限 3，拒绝用户 id 2 的请求", kWait));
  EXPECT_EQ(request_session(*bobs, host(9), 9, bob).status, 0) << "another device has room";

  // A relay that ends gives its places back.
  relays.front().ctrl->close();
  relays.front().host->close();
  ASSERT_TRUE(eventually([&] { return gateway_->state().sessions_by_user->held("1") == 1; }))
      << gateway_->state().sessions_by_user->held("1");
  EXPECT_EQ(gateway_->state().sessions_by_device->held("8"), 2u);
  EXPECT_EQ(request_session(*alices, host(9), 9, alice).status, 0);
}

TEST_F(SessionBoundsTest, SessionsOpenedAreBoundedPerUserAndInAllButAQuietUserGetsIn) {
  GatewayOptions options;
  options.limits.user.sessions = {3, std::chrono::hours(1)};
  options.limits.sessions = {4, std::chrono::hours(1)};
  start(options);
  const Bytes32 alice = token_of("alice");
  const Bytes32 bob = token_of("bob");
  const Bytes32 carol = token_of("carol");
  auto peer = gateway_->connect();
  // Each session opened is refused by its host at once: nothing stays open, only the rate
  // counts.
  constexpr std::uint8_t kRefused = 1;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(request_session(*peer, host(8), 8, alice, kRefused).status, 1) << i;
  EXPECT_EQ(request_session(*peer, host(8), 8, alice, kRefused).status, 3);
  EXPECT_TRUE(log_.wait_for("用户 id 1 开启会话过于频繁，拒绝", kWait));

  // Bob opens the last of all users' sessions; his next is refused for the total.
  auto bobs = gateway_->connect();
  EXPECT_EQ(request_session(*bobs, host(8), 8, bob, kRefused).status, 1);
  EXPECT_EQ(request_session(*bobs, host(9), 9, bob, kRefused).status, 3);
  EXPECT_TRUE(log_.wait_for("网关开启会话总数过于频繁，拒绝用户 id 2 的请求", kWait));
  // That refusal spent nothing of his own: two of his three are left.
  const std::shared_ptr<UserAccount> bobs_account = gateway_->state().users.of(2);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(bobs_account->take_session(now));
  EXPECT_TRUE(bobs_account->take_session(now));
  EXPECT_FALSE(bobs_account->take_session(now));
  // Carol has opened none: the busy ones do not keep her out.
  auto carols = gateway_->connect();
  EXPECT_EQ(request_session(*carols, host(9), 9, carol, kRefused).status, 1);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM sessions"), "5");
}

TEST_F(SessionBoundsTest, AFreshSignInGetsInWhenSignedInPeersAndTheirBridgesHoldAllTheyMay) {
  GatewayOptions options;
  // 50 places: 8 unproven at most, all from one source if it likes; the unproven ones and a
  // few more are kept free of what proven connections and their bridges hold.
  options.limits.connections = 50;
  options.limits.unauthenticated = 8;
  options.limits.unauthenticated_per_source = 8;
  start(options);
  const admission::Ledger& ledger = *gateway_->state().connections;
  ASSERT_EQ(ledger.bounds().reserve, 8 + admission::kDisplacedSlack);
  const std::size_t keepable = ledger.bounds().open - ledger.bounds().reserve;
  const Bytes32 alice = token_of("alice");

  // Alice's quiet bridges (six descriptors each) until the gateway has no room for another.
  auto alices = gateway_->connect();
  std::vector<Relay> relays;
  for (;;) {
    const Requested asked = request_session(*alices, host(8), 8, alice);
    if (asked.status != 0) {
      EXPECT_EQ(asked.status, 3);
      break;
    }
    relays.push_back(relay(*gateway_, asked.session, alice));
    ASSERT_LT(relays.size(), 10u) << "bridges never refused";
  }
  EXPECT_GE(relays.size(), 2u);
  EXPECT_TRUE(log_.wait_for("网关已无余量容纳新的桥接，拒绝用户 id 1 的请求", kWait));
  // Then her signed-in connections, all the places her address may take.
  std::vector<std::unique_ptr<RawPeer>> signed_in;
  for (int i = 0; i < 20; ++i) {
    signed_in.push_back(gateway_->connect());
    (void)signed_in.back()->send(list_frame(alice));
  }
  ASSERT_TRUE(eventually([&] { return ledger.kept() == keepable; }))
      << ledger.kept() << " kept of " << keepable;
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(ledger.kept(), keepable);

  // A fresh sign-in from elsewhere gets in, and proves itself once some room comes back.
  const std::string bob_source = "127.0.0.2";
  auto bobs = connect_from(*gateway_, bob_source);
  auto ack = sign_in(*bobs, "bob", "bob-pass");
  ASSERT_TRUE(ack) << "the fresh sign-in found no place";
  ASSERT_EQ(ack->status, 0);
  ASSERT_TRUE(ack->token);
  EXPECT_LE(ledger.open(), ledger.bounds().open);
  EXPECT_EQ(ledger.unproven_from(bob_source), 1u) << "kept beyond the reserve";
  // One of alice's relays ends; bob's next request finds the room it left.
  relays.back().ctrl->close();
  relays.back().host->close();
  ASSERT_TRUE(eventually([&] { return ledger.can_keep(1); })) << ledger.kept();
  ASSERT_TRUE(bobs->send(list_frame(*ack->token)));
  ASSERT_TRUE(next_frame_of(*bobs, FrameType::DeviceList));
  EXPECT_EQ(ledger.unproven_from(bob_source), 0u) << "his place is still evictable";
  EXPECT_EQ(ledger.held_by(bob_source), 1u);
}

class AttachProofTest : public StoredGatewayTest {};

TEST_F(AttachProofTest, AnAttachProvesItselfOnlyOnceItIsMatchedWithItsSession) {
  GatewayOptions options;
  options.store = store_;
  options.timing.silence_limit = std::chrono::hours(1);
  options.timing.attach_wait = std::chrono::seconds(30);
  GatewayUnderTest gateway(options);
  const admission::Ledger& ledger = *gateway.state().connections;
  auto host = register_host(gateway, 8);
  auto controller = gateway.connect();
  const std::uint32_t session = open_session(*controller, *host, 8);
  ASSERT_TRUE(eventually([&] { return ledger.kept() == 2; })) << ledger.kept();

  // Host attaches that belong to no session, or carry another key than the device's: none is
  // kept, not even while its refusal is written.
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  std::thread watch([&] {
    while (!done) most = std::max(most.load(), ledger.kept());
  });
  Bytes32 stranger{};
  for (int i = 0; i < 300; ++i) {
    stranger[0] = static_cast<std::uint8_t>(i);
    auto peer = gateway.connect();
    const bool real = i % 2 == 0;
    ASSERT_TRUE(
        peer->send(attach_frame(real ? session : 4242, protocol::kBridgeRoleHost, stranger)));
    EXPECT_EQ(attach_status(*peer), real ? 1 : 2) << i;
  }
  done = true;
  watch.join();
  EXPECT_EQ(most.load(), 2u) << "a stranger's attach was kept";

  // The device's own attach is matched: it is kept while it waits for its partner.
  auto waiting = gateway.connect();
  ASSERT_TRUE(waiting->send(attach_frame(session, protocol::kBridgeRoleHost, host_key())));
  EXPECT_TRUE(eventually([&] { return ledger.kept() == 3; })) << ledger.kept();
}

}  // namespace
}  // namespace ov::gateway
