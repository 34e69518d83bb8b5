// What one patient attacker can hold of the gateway: many addresses holding every place of
// the unauthenticated connections (silent, or waiting for the answer to a locked-out
// sign-in), a host taken on trust while the kept places were full left within its reach, a
// known device's key registered again and again, one token opening signed-in connections
// that then stay silent or name other users, and frames that only make the gateway write
// warnings.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/store_fixture.h"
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
using Clock = std::chrono::steady_clock;

/// Whether a ListDevices with the built-in administrator's token on a new connection from
/// `source` is answered.
bool admin_lists_from(const GatewayUnderTest& gateway, const std::string& source) {
  auto peer = connect_from(gateway, source);
  return peer->send(list_frame(admin_token())) &&
         next_frame_of(*peer, FrameType::DeviceList).has_value();
}

/// The options of a gateway whose database at `db` knows the user alice (password "ecila").
GatewayOptions with_alice(const std::string& db) {
  GatewayOptions options;
  options.store = open_shared_store(db);
  EXPECT_TRUE(options.store->add_user("alice", "ecila", "operator"));
  return options;
}

TEST(PeerBoundsTest, ManyAddressesHoldingEveryUnauthenticatedPlaceDoNotShutOutANewcomer) {
  log::testing::Capture log("ov_gateway");
  GatewayOptions options;
  options.limits.unauthenticated = 40;
  options.limits.unauthenticated_per_source = 8;
  // The addresses share a /24: here each is a site of its own weight (sites have their test).
  options.limits.unauthenticated_per_site = 40;
  options.timing.unauthenticated_wait = 60s;
  GatewayUnderTest gateway(options);
  // Ten addresses, eight silent connections each: twice the places there are.
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 80; ++i) {
    silent.push_back(connect_from(gateway, "127.0.3." + std::to_string(1 + i % 10)));
  }
  const auto& counts = *gateway.state().connections;
  ASSERT_TRUE(eventually([&] { return counts.unproven() == 40 && counts.open() == 40; }))
      << counts.unproven() << " unauthenticated, " << counts.open() << " open";

  // Every newcomer that speaks at once is served, each in the place of a silent one (they
  // stay unauthenticated: a stranger's list proves nothing).
  std::vector<std::unique_ptr<RawPeer>> newcomers;
  for (int i = 0; i < 10; ++i) {
    newcomers.push_back(connect_from(gateway, "127.0.4." + std::to_string(1 + i)));
    ASSERT_TRUE(newcomers.back()->send(list_frame(Bytes32{})));
    EXPECT_TRUE(next_frame_of(*newcomers.back(), FrameType::DeviceList)) << i;
  }
  EXPECT_GE(counts.evicted(), 10u);
  EXPECT_EQ(counts.unproven(), 40u);
  // The silent ones that gave their places up were closed; the newcomers were not.
  std::size_t closed = 0;
  for (auto& peer : silent) closed += peer->wait_closed(10ms) ? 1 : 0;
  EXPECT_GE(closed, 10u);
  for (auto& peer : newcomers) EXPECT_FALSE(peer->wait_closed(10ms));
}

TEST(PeerBoundsTest, HostsTakenOnTrustGiveTheirAddressesShareToAUserAndLeaveTheRegistryAtOnce) {
  log::testing::Capture log("ov_gateway");
  testsupport::ScratchDir dir;
  const std::string db = (dir.path() / "gateway.db").string();
  GatewayOptions options = with_alice(db);
  options.limits.unauthenticated_per_source = 2;
  options.limits.first_use_registrations = 2;
  options.timing.silence_limit = 60s;  // silent hosts stay registered unless displaced
  GatewayUnderTest gateway(options);
  const auto key_of = [](std::uint32_t id) {
    Bytes32 key{};
    key.fill(static_cast<std::uint8_t>(id));
    return key;
  };
  const auto registered = [&](RawPeer& peer, std::uint32_t id) {
    auto ack = peer.send(register_frame(id, key_of(id)))
                   ? next_frame_of(peer, FrameType::RegisterAck, kSlowWait)
                   : std::nullopt;
    return ack && !ack->payload.empty() && ack->payload[0] == 0;
  };
  // Two new hosts behind one address fill its share of unauthenticated places.
  std::vector<std::unique_ptr<RawPeer>> hosts;
  for (std::uint32_t id = 71; id <= 72; ++id) {
    hosts.push_back(connect_from(gateway, "127.0.6.1"));
    ASSERT_TRUE(registered(*hosts.back(), id)) << id;
  }
  ASSERT_EQ(gateway.state().connections->unproven_from("127.0.6.1"), 2u);

  // A user behind the same address signs in: the oldest host gives its place up, and its
  // registration and its row go with its connection at once, not when the reaper looks.
  auto user = connect_from(gateway, "127.0.6.1");
  auto ack = sign_in(*user, "alice", "ecila");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, 0);
  EXPECT_TRUE(hosts[0]->wait_closed(kWait));
  EXPECT_TRUE(eventually([&] { return !gateway.state().devices.route(71); }, 2s));
  EXPECT_TRUE(gateway.state().devices.route(72));
  EXPECT_FALSE(hosts[1]->wait_closed(10ms));
  EXPECT_TRUE(log.wait_for("设备 71(host) 断开，移除目录条目", kWait));
  RawDb raw(db);
  EXPECT_TRUE(eventually([&] {
    return raw.value(
               "SELECT COUNT(*) FROM audit_events WHERE actor = 'device-71' AND action = "
               "'offline'") == "1";
  }));

  // Back with the key recorded on its first use, it is proven: out of the share for good.
  hosts[0] = connect_from(gateway, "127.0.6.1");
  ASSERT_TRUE(registered(*hosts[0], 71));
  EXPECT_TRUE(
      eventually([&] { return gateway.state().connections->unproven_from("127.0.6.1") == 1; }));
}

TEST(PeerBoundsTest, AHostTakenOnTrustWhileTheKeptPlacesAreFullSettlesAtItsNextHeartbeat) {
  log::testing::Capture log("ov_gateway");
  testsupport::ScratchDir dir;
  GatewayOptions options;
  options.store = open_shared_store((dir.path() / "gateway.db").string());
  options.limits.connections = 24;
  options.limits.unauthenticated = 4;
  options.timing.silence_limit = 60s;
  GatewayUnderTest gateway(options);
  const admission::Ledger& ledger = *gateway.state().connections;
  const std::size_t keepable = ledger.bounds().open - ledger.bounds().reserve;
  ASSERT_EQ(keepable, 4u);
  // Known hosts hold every place that may be kept.
  std::vector<std::unique_ptr<RawPeer>> known;
  for (std::uint32_t id = 1; id <= keepable; ++id) known.push_back(register_host(gateway, id));
  ASSERT_EQ(ledger.kept(), keepable);

  // A new host is served, but its place stays among those a stranger may take.
  auto fresh = connect_from(gateway, "127.0.7.1");
  Bytes32 key{};
  key.fill(50);
  ASSERT_TRUE(fresh->send(register_frame(50, key)));
  auto ack = next_frame_of(*fresh, FrameType::RegisterAck, kSlowWait);
  ASSERT_TRUE(ack && !ack->payload.empty());
  ASSERT_EQ(ack->payload[0], 0);
  EXPECT_EQ(ledger.unproven(), 1u);

  // Once a known host has gone, the new one's next heartbeat takes the room.
  known.front()->close();
  ASSERT_TRUE(eventually([&] { return ledger.can_keep(1); })) << ledger.kept();
  ASSERT_TRUE(fresh->send(protocol::make_frame(protocol::Heartbeat{1})));
  EXPECT_TRUE(eventually([&] { return ledger.unproven() == 0; })) << ledger.unproven();
  EXPECT_EQ(ledger.kept(), keepable);
  EXPECT_FALSE(fresh->wait_closed(10ms));
}

TEST(PeerBoundsTest, AKnownDeviceRegisteringAgainKeepsOneOlderConnectionAndClosesTheRestAtOnce) {
  log::testing::Capture log("ov_gateway");
  GatewayOptions options;
  options.limits.connections_per_source = 8;
  options.timing.silence_limit = std::chrono::hours(1);
  GatewayUnderTest gateway(options);
  const auto& ledger = *gateway.state().connections;
  // One address registers the same known device again and again, each time on a new
  // connection: far more than the address may hold at once.
  auto older = connect_from(gateway, "127.0.0.31");
  ASSERT_TRUE(older->send(register_frame(61, host_key())));
  ASSERT_TRUE(next_frame_of(*older, FrameType::RegisterAck));
  std::unique_ptr<RawPeer> standby;
  constexpr int kAgain = 30;
  for (int i = 0; i < kAgain; ++i) {
    auto newer = connect_from(gateway, "127.0.0.31");
    ASSERT_TRUE(newer->send(register_frame(61, host_key())));
    ASSERT_TRUE(next_frame_of(*newer, FrameType::RegisterAck)) << i;
    // The one before the older was closed before the newer got its answer; the older stays
    // as the standby.
    if (standby) {
      EXPECT_TRUE(standby->wait_closed(1000ms)) << i;
    }
    EXPECT_FALSE(older->wait_closed(10ms)) << i;
    standby = std::move(older);
    older = std::move(newer);
  }
  EXPECT_TRUE(eventually([&] { return ledger.held_by("127.0.0.31") == 2; }))
      << ledger.held_by("127.0.0.31");
  EXPECT_EQ(testsupport::count_containing(log, "设备 61 在新连接"), std::size_t{kAgain});
  // The registration stands on the newest connection, and another address gets in.
  EXPECT_TRUE(gateway.state().devices.route(61));
  EXPECT_FALSE(older->wait_closed(10ms));
  EXPECT_TRUE(admin_lists_from(gateway, "127.0.0.32"));
  // The newest goes: the standby takes the registration back, and the device stays listed.
  older.reset();
  EXPECT_TRUE(eventually([&] { return ledger.held_by("127.0.0.31") == 1; }));
  EXPECT_TRUE(gateway.state().devices.route(61));
  EXPECT_EQ(testsupport::count_containing(log, "断开，移除目录条目"), 0u);
}

TEST(PeerBoundsTest, AReplacedHostEndsAtOnceWhateverItStillHadToRead) {
  GatewayOptions options;
  options.timing.silence_limit = std::chrono::hours(1);
  GatewayUnderTest gateway(options);
  const auto& ledger = *gateway.state().connections;
  auto older = connect_from(gateway, "127.0.0.33");
  ASSERT_TRUE(older->send(register_frame(63, host_key())));
  ASSERT_TRUE(next_frame_of(*older, FrameType::RegisterAck));
  // The older connection has sent far more than the gateway reads in a second.
  Bytes backlog;
  const Bytes beat = protocol::make_frame(protocol::Heartbeat{1}).encode();
  for (int i = 0; i < 200'000; ++i) backlog.insert(backlog.end(), beat.begin(), beat.end());
  std::thread flood([&] { (void)older->send_bytes(backlog); });  // until sent or closed
  // Wait until the gateway's side holds all it takes and more waits on ours.
  ASSERT_TRUE(eventually([&] {
    int queued = 0;
    return ::ioctl(older->fd(), SIOCOUTQ, &queued) == 0 && queued > 0;
  }));
  // Two newer registrations: the first keeps it as its standby, the second replaces that.
  auto newer = connect_from(gateway, "127.0.0.33");
  ASSERT_TRUE(newer->send(register_frame(63, host_key())));
  ASSERT_TRUE(next_frame_of(*newer, FrameType::RegisterAck));
  auto newest = connect_from(gateway, "127.0.0.33");
  ASSERT_TRUE(newest->send(register_frame(63, host_key())));
  ASSERT_TRUE(next_frame_of(*newest, FrameType::RegisterAck));
  // Its place (and descriptor) goes now, not once it would have read all that.
  EXPECT_TRUE(eventually([&] { return ledger.held_by("127.0.0.33") == 2; }, 2s))
      << ledger.held_by("127.0.0.33");
  ::shutdown(older->fd(), SHUT_RDWR);  // ends the flood's send
  flood.join();
}

TEST(PeerBoundsTest, ConnectionsWaitingForALockedOutSignInAreDisplacedForANewcomer) {
  log::testing::Capture log("ov_gateway");
  testsupport::ScratchDir dir;
  GatewayOptions options = with_alice((dir.path() / "gateway.db").string());
  // Every wrong try locks its address out for long: the answer waits all that time.
  options.limits.sign_in.free_failures = 0;
  options.limits.sign_in.first_delay = 60s;
  options.limits.sign_in.delay_cap = 60s;
  options.limits.failure_audit.rows = 100;  // a line for each try, to count them
  options.limits.unauthenticated = 12;
  options.limits.unauthenticated_per_source = 4;
  options.limits.unauthenticated_per_site = 12;  // the addresses share a /24
  options.timing.unauthenticated_wait = 120s;
  GatewayUnderTest gateway(options);
  const auto& ledger = *gateway.state().connections;
  // Three addresses, four talkers each: every unauthenticated place, each waiting for the
  // answer to a wrong password.
  std::vector<std::unique_ptr<RawPeer>> talkers;
  for (int i = 0; i < 12; ++i) {
    talkers.push_back(connect_from(gateway, "127.0.5." + std::to_string(1 + i % 3)));
    ASSERT_TRUE(talkers.back()->send(protocol::make_frame(protocol::LoginReq{"alice", "guess"})));
  }
  ASSERT_TRUE(eventually(
      [&] {
        return testsupport::count_containing(log, "用户 alice 登录失败") +
                   testsupport::count_containing(log, "用户 alice 登录尝试过频") ==
               12;
      },
      kSlowWait));
  EXPECT_EQ(ledger.unproven(), 12u);

  // A newcomer from elsewhere signs in: a talker gives its place up, and ends at once, not
  // when its answer would have gone out.
  const auto arrived = Clock::now();
  auto fresh = connect_from(gateway, "127.0.5.9");
  auto ack = sign_in(*fresh, "alice", "ecila");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, 0);
  std::size_t ended = 0;
  for (auto& talker : talkers) ended += talker->wait_closed(10ms) ? 1 : 0;
  EXPECT_EQ(ended, 1u);
  EXPECT_EQ(ledger.evicted(), 1u);
  // Its place (and descriptor) went with it: eleven talkers and the newcomer hold one each.
  EXPECT_TRUE(eventually([&] { return ledger.open() == 12; })) << ledger.open();
  EXPECT_LT(Clock::now() - arrived, options.limits.sign_in.first_delay / 2);
}

TEST(PeerBoundsTest, AHostBeatingAtFullSpeedIsServedOnceASpacing) {
  log::testing::Capture log("ov_gateway");
  testsupport::ScratchDir dir;
  // The store's clock says when a device was last seen.
  auto now = std::make_shared<std::atomic<std::int64_t>>(kFixtureStart);
  auto store = Store::open((dir.path() / "gateway.db").string(), [now] { return now->load(); });
  ASSERT_TRUE(store);
  GatewayOptions options;
  options.store = std::make_shared<const Store>(std::move(*store));
  options.timing.silence_limit = std::chrono::hours(1);
  options.timing.heartbeat_spacing = std::chrono::hours(1);
  GatewayUnderTest gateway(options);
  RawDb raw((dir.path() / "gateway.db").string());
  auto host = register_host(gateway, 71);
  auto marker = register_host(gateway, 72);
  const Frame beat = protocol::make_frame(protocol::Heartbeat{1});
  const auto last_seen = [&](int device) {
    return raw.value(fmt::format("SELECT last_seen FROM devices WHERE device_id = {}", device));
  };
  const auto beat_and_list = [&](int beats) {
    Bytes burst;
    for (int i = 0; i < beats; ++i) {
      const Bytes one = beat.encode();
      burst.insert(burst.end(), one.begin(), one.end());
    }
    // Frames are served in order: once the list is answered, every beat before it was.
    EXPECT_TRUE(host->send_bytes(burst) && host->send(list_frame(admin_token())) &&
                next_frame_of(*host, FrameType::DeviceList, kSlowWait));
  };
  *now = kFixtureStart + 100;
  beat_and_list(1);
  EXPECT_TRUE(
      eventually([&] { return last_seen(71) == std::to_string(kFixtureStart + 100); }, kSlowWait))
      << "the first beat is served";
  // A host beating at full speed: read and dropped until the spacing has passed. The
  // marker's beat, served after them, reaches the store with anything they noted.
  *now = kFixtureStart + 200;
  beat_and_list(5000);
  ASSERT_TRUE(marker->send(beat));
  EXPECT_TRUE(
      eventually([&] { return last_seen(72) == std::to_string(kFixtureStart + 200); }, kSlowWait));
  EXPECT_EQ(last_seen(71), std::to_string(kFixtureStart + 100));
  EXPECT_FALSE(host->wait_closed(10ms));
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

  // One token from one address: three connections are served and stay; the fourth is closed
  // with its request unserved.
  std::vector<std::unique_ptr<RawPeer>> held;
  const auto list_from = [&](const char* source, bool served) {
    held.push_back(connect_from(gateway, source));
    ASSERT_TRUE(held.back()->send(list_frame(admin_token())));
    if (served) {
      ASSERT_TRUE(next_frame_of(*held.back(), FrameType::DeviceList)) << held.size();
    } else {
      // The end comes without a list.
      EXPECT_FALSE(next_frame_of(*held.back(), FrameType::DeviceList, kWait)) << held.size();
      EXPECT_TRUE(held.back()->wait_closed(kWait)) << held.size();
    }
  };
  for (int i = 0; i < 4; ++i) list_from("127.0.0.5", i < 3);
  EXPECT_TRUE(log.wait_for("来自 127.0.0.5 的已登录控制连接已达上限 3", kWait));
  // The same user from other addresses: five in all, then the user's bound closes them.
  for (const char* source : {"127.0.0.6", "127.0.0.6"}) list_from(source, true);
  list_from("127.0.0.7", false);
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
