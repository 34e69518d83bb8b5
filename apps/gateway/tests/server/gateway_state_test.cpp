/*
 * Unit tests of the gateway's in-memory state, with no network. They cover control channels that
 * close their connection when the frame count or the queued bytes run over, how a pass phrase
 * becomes the shared digest and key, the device registry's owner-and-standby registrations and its
 * reaping of silent entries, and the pending bridges that pair a session's controller and host
 * attaches. Each test builds its own registry or gets a fresh fixture, so no state carries between
 * tests. The senders of CountedChannel act as connection identities: comparing them is how the
 * registry and the bridges tell whose entry is whose.
 */
#include "gateway/server/gateway_state.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/compiler.h"
#include "crypto/credential.h"
#include "crypto/hash.h"

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;

/// A control channel whose closes are only counted.
struct CountedChannel {
  // Declared before channel so it is built first, since the channel's callback copies this
  // pointer; the callback and the test then share one counter.
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  ControlChannel channel;
  // capacity bounds the number of queued frames and bytes their total size; the defaults are 4
  // frames and 1 MiB.
  explicit CountedChannel(std::size_t capacity = 4, std::size_t bytes = 1 << 20)
      : channel(make_control_channel(capacity, bytes, [closes = closes](CloseCause cause) {
          // Any close cause other than an overflow fails the test from inside the callback.
          EXPECT_EQ(cause, CloseCause::Overflow);
          ++*closes;
        })) {}
};

// Every entry is named "host"; only the beat time, which the reaper compares, and the owning
// sender differ between calls.
DeviceEntry entry_of(const ControlSender& owner, Clock::time_point beat) {
  return DeviceEntry{"host", "default", "127.0.0.1:1", beat, owner, {}, nullptr};
}

TEST(ControlChannelTest, OverflowClosesTheConnectionInsteadOfWaiting) {
  // Room for two frames, so the third send is the overflow.
  CountedChannel counted(2);
  const protocol::Frame frame{protocol::FrameType::Heartbeat, {}};
  EXPECT_TRUE(counted.channel.sender.send(frame));
  EXPECT_TRUE(counted.channel.sender.send(frame));
  EXPECT_EQ(*counted.closes, 0);
  EXPECT_FALSE(counted.channel.sender.send(frame));
  EXPECT_EQ(*counted.closes, 1);
  // A closed channel refuses without closing anything again.
  counted.channel.receiver->close();
  EXPECT_FALSE(counted.channel.sender.send(frame));
  EXPECT_EQ(*counted.closes, 1);
}

TEST(ControlChannelTest, QueuedBytesBeyondTheBoundCloseTheConnectionAndDropTheQueue) {
  // Room for many frames, but not for their bytes: 2 × (8 + 400) fit, a third does not.
  CountedChannel counted(256, 900);
  const protocol::Frame frame{protocol::FrameType::DeviceList, Bytes(400, 1)};
  EXPECT_TRUE(counted.channel.sender.send(frame));
  EXPECT_TRUE(counted.channel.sender.send(frame));
  EXPECT_EQ(*counted.closes, 0);
  EXPECT_FALSE(counted.channel.sender.send(frame));
  EXPECT_EQ(*counted.closes, 1);
  // What was queued is gone with the overflow: the writer sees the end at once.
  EXPECT_EQ(counted.channel.receiver->try_recv().error(), rt::RecvFailure::Closed);
}

TEST(ControlChannelTest, ClonesFeedTheSameConnection) {
  CountedChannel a;
  CountedChannel b;
  // A copy of the sender; equality goes by the connection it feeds, so the copy matches its origin
  // and not another channel.
  const ControlSender clone = a.channel.sender;
  EXPECT_TRUE(clone == a.channel.sender);
  EXPECT_FALSE(clone == b.channel.sender);
  // A default-constructed sender feeds no connection and equals none of the real ones.
  EXPECT_FALSE(ControlSender() == a.channel.sender);
}

// g++ 12 falsely reports the string operator+ here as copying more than PTRDIFF_MAX bytes.
OV_GCC12_STRING_CONCAT_FALSE_POSITIVE
TEST(GatewaySetupTest, KeysFromThePassPhrase) {
  const std::string hex64(64, 'a');
  const std::string mixed = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
  struct Row {
    std::string pass;
    bool key_is_decoded;
  };
  // Only exactly 64 hex digits, in either case, are decoded as the key; 63 digits, 65 digits or a
  // non-hex first character fall back to the digest.
  for (const Row& row :
       {Row{"ovalink-gw", false}, Row{hex64, true}, Row{mixed, true}, Row{hex64.substr(1), false},
        Row{hex64 + "a", false}, Row{"g" + hex64.substr(1), false}}) {
    const GatewaySetup setup = gateway_setup(row.pass, nullptr);
    const Bytes32 digest = crypto::sha256(row.pass);
    // Whatever its form, the shared digest is the SHA-256 of the phrase.
    EXPECT_TRUE(crypto::ct_equal(setup.shared_digest.bytes(), digest)) << row.pass;
    EXPECT_TRUE(crypto::ct_equal(setup.shared_key.bytes(), crypto::key_from_text(row.pass)))
        << row.pass;
    EXPECT_EQ(crypto::ct_equal(setup.shared_key.bytes(), digest), !row.key_is_decoded) << row.pass;
  }
}
OV_GCC12_FALSE_POSITIVE_END

TEST(DeviceRegistryTest, ARegistrationKeepsOneStandbyThatTakesItBackWhenTheNewerEnds) {
  DeviceRegistry devices;
  CountedChannel first;
  CountedChannel second;
  CountedChannel third;
  const auto start = Clock::now();
  // Yields the sender that currently owns device 7, or a default sender when it has no route,
  // which matches none of the channels.
  const auto owner = [&] { return devices.route(7) ? devices.route(7)->sender : ControlSender(); };
  EXPECT_FALSE(devices.insert(7, entry_of(first.channel.sender, start)).replaced);
  // The device registers again on a new connection: the older one stays as its standby.
  Registration again = devices.insert(7, entry_of(second.channel.sender, start));
  EXPECT_TRUE(again.replaced);
  EXPECT_FALSE(again.dropped);
  EXPECT_TRUE(owner() == second.channel.sender);
  // Both renew their own beats; nobody else does.
  EXPECT_TRUE(devices.touch(7, first.channel.sender, start + 1s));
  EXPECT_TRUE(devices.touch(7, second.channel.sender, start + 1s));
  EXPECT_FALSE(devices.touch(7, third.channel.sender, start + 1s));

  // A third: the standby before gives way (handed back to be closed), at most two stay.
  Registration third_time = devices.insert(7, entry_of(third.channel.sender, start));
  // ASSERT because dropped is dereferenced on the next line.
  ASSERT_TRUE(third_time.dropped);
  EXPECT_TRUE(third_time.dropped->sender == first.channel.sender);
  // The dropped connection holds nothing any more, so it can neither renew the beat nor end the
  // registration.
  EXPECT_FALSE(devices.touch(7, first.channel.sender, start + 2s));
  EXPECT_FALSE(devices.remove_owned(7, first.channel.sender));

  // The newest ends: the registration goes back to the standby, the device stays listed.
  EXPECT_FALSE(devices.remove_owned(7, third.channel.sender));
  EXPECT_TRUE(owner() == second.channel.sender);
  EXPECT_EQ(devices.list().size(), 1u);
  // A standby that ends is forgotten; the owner stays.
  (void)devices.insert(7, entry_of(third.channel.sender, start));
  EXPECT_FALSE(devices.remove_owned(7, second.channel.sender));
  EXPECT_TRUE(owner() == third.channel.sender);
  // The last one ends: the device leaves the registry, once.
  EXPECT_TRUE(devices.remove_owned(7, third.channel.sender));
  EXPECT_FALSE(devices.route(7));
  // Removing again is a no-op and returns false.
  EXPECT_FALSE(devices.remove_owned(7, third.channel.sender));
}

TEST(DeviceRegistryTest, ReapTakesOnlyEntriesSilentForMoreThanTheLimit) {
  DeviceRegistry devices;
  CountedChannel connection;
  const auto now = Clock::now();
  (void)devices.insert(1, entry_of(connection.channel.sender, now - 90s));
  (void)devices.insert(2, entry_of(connection.channel.sender, now - 90s - 1ms));
  (void)devices.insert(3, entry_of(connection.channel.sender, now + 5s));  // later than now
  // With a 90 s limit, the entry exactly 90 s old stays and the one 1 ms older is reaped; the
  // future beat stays too. The reaped entries are returned.
  const auto reaped = devices.reap(now, 90s);
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped.front().device_id, 2u);
  EXPECT_EQ(reaped.front().name, "host");
  EXPECT_EQ(devices.size(), 2u);
}

class PendingBridgesTest : public ::testing::Test {
 protected:
  // Each side gets an unconnected socket on the fixture's io_context and the attach id that later
  // calls match against.
  BridgeSide side(std::uint64_t attach_id) {
    return BridgeSide{asio::ip::tcp::socket(io_), rt::OneShotSender<void>(), attach_id, {}};
  }
  // Every bridge targets device 9, and is served by host_ and requested by ctrl_; user_id is what
  // the predicates check.
  PendingBridge bridge(std::int64_t user_id = 0) {
    PendingBridge out;
    out.ctrl_sender = ctrl_.channel.sender;
    out.host_sender = host_.channel.sender;
    out.device_id = 9;
    out.requester = Requester{user_id};
    out.host_key_digest = crypto::sha256(std::string_view("host key"));
    return out;
  }
  static bool any(const PendingBridge&) { return true; }

  // Declared before pending_, so pending_ and the sockets it holds are destroyed before the
  // io_context.
  asio::io_context io_;
  CountedChannel ctrl_;
  CountedChannel host_;
  CountedChannel other_;
  PendingBridges pending_;
};

TEST_F(PendingBridgesTest, SecondSideOfTheSessionTakesThePairOut) {
  (void)pending_.insert(1, bridge());
  // Role 1 fills the controller slot and role 2 the host slot (attach ids 10 and 12 land there). A
  // side that is not kept comes back in own for the caller.
  auto first = pending_.attach(1, 1, side(10), any);
  EXPECT_EQ(first.outcome, AttachOutcome::Waiting);
  EXPECT_FALSE(first.own);
  auto duplicate = pending_.attach(1, 1, side(11), any);
  EXPECT_EQ(duplicate.outcome, AttachOutcome::Duplicate);
  EXPECT_TRUE(duplicate.own);
  auto second = pending_.attach(1, 2, side(12), any);
  ASSERT_EQ(second.outcome, AttachOutcome::Paired);
  ASSERT_TRUE(second.pair);
  EXPECT_EQ(second.pair->ctrl.attach_id, 10u);
  EXPECT_EQ(second.pair->host.attach_id, 12u);
  EXPECT_EQ(pending_.size(), 0u);
  // A paired session is removed, so a later attach finds nothing.
  EXPECT_EQ(pending_.attach(1, 1, side(13), any).outcome, AttachOutcome::NoSession);
}

TEST_F(PendingBridgesTest, AnAttachThatDoesNotBelongIsGivenBack) {
  (void)pending_.insert(1, bridge(5));
  // The predicate rejects user 5's bridge; the side is handed back and its slot stays free for a
  // later attach.
  auto refused = pending_.attach(1, 1, side(10),
                                 [](const PendingBridge& b) { return b.requester.user_id == 6; });
  EXPECT_EQ(refused.outcome, AttachOutcome::Refused);
  EXPECT_TRUE(refused.own);
  EXPECT_EQ(pending_.attach(1, 1, side(11), any).outcome, AttachOutcome::Waiting);
}

TEST_F(PendingBridgesTest, ATimedOutSideLeavesItsSlotAndTheBridgeStays) {
  (void)pending_.insert(1, bridge());
  (void)pending_.attach(1, 2, side(10), any);
  // A side is taken only when session, role and attach id all match.
  EXPECT_FALSE(pending_.take_side(1, 2, 99, Clock::now())) << "another attach's id";
  EXPECT_FALSE(pending_.take_side(1, 1, 10, Clock::now())) << "the other role's slot is empty";
  EXPECT_TRUE(pending_.take_side(1, 2, 10, Clock::now()));
  EXPECT_EQ(pending_.size(), 1u);
  EXPECT_EQ(pending_.attach(1, 2, side(11), any).outcome, AttachOutcome::Waiting);
}

TEST_F(PendingBridgesTest, OnlyTheTargetDeviceAnswersAndARefusalReleases) {
  (void)pending_.insert(1, bridge());
  // Only the host's connection may answer; status 0 keeps the bridge and a nonzero status, 3
  // below, releases and removes it.
  EXPECT_FALSE(pending_.answer(1, other_.channel.sender, 0, Clock::now()))
      << "not the target's connection";
  EXPECT_FALSE(pending_.answer(1, ctrl_.channel.sender, 0, Clock::now()))
      << "not the target's connection";
  EXPECT_FALSE(pending_.answer(2, host_.channel.sender, 0, Clock::now())) << "no such session";
  auto kept = pending_.answer(1, host_.channel.sender, 0, Clock::now());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->ctrl_sender == ctrl_.channel.sender);
  EXPECT_FALSE(kept->released);
  EXPECT_EQ(pending_.size(), 1u);
  auto refused = pending_.answer(1, host_.channel.sender, 3, Clock::now());
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->released);
  EXPECT_EQ(pending_.size(), 0u);
}

TEST_F(PendingBridgesTest, ABridgeExpiresUnansweredOrUnattachedButNotWhileASideWaits) {
  using namespace std::chrono_literals;
  const Clock::time_point t0 = Clock::now();
  // Each call expires one session at t0 + at, with a 1 s attach wait.
  const auto kind = [&](std::uint32_t id, Clock::duration at) {
    return pending_.expire(id, t0 + at, 1s).kind;
  };
  // 1: the host never answers; a side that attached early goes with it.
  PendingBridge unanswered = bridge();
  unanswered.expires = t0 + 4s;
  (void)pending_.insert(1, std::move(unanswered));
  (void)pending_.attach(1, 1, side(10), any);
  // Deadline 4 s: before it the bridge waits, at exactly 4 s it is unanswered and removed, after
  // that it is gone.
  EXPECT_EQ(kind(1, 3s), Expiry::Kind::Later);
  EXPECT_EQ(kind(1, 4s), Expiry::Kind::Unanswered);
  EXPECT_EQ(kind(1, 5s), Expiry::Kind::Gone);

  // 2: answered; a waiting side holds it, its wait's end gives it one more attach wait.
  PendingBridge answered = bridge();
  answered.expires = t0 + 4s;
  (void)pending_.insert(2, std::move(answered));
  ASSERT_TRUE(pending_.answer(2, host_.channel.sender, 0, t0 + 2s));
  ASSERT_TRUE(pending_.answer(2, host_.channel.sender, 0, t0 + 9s)) << "gives no more time";
  (void)pending_.attach(2, 2, side(20), any);
  // While a side waits, the bridge answered at 2 s is held; the next check falls one attach wait
  // later, at 3 s.
  const Expiry waiting = pending_.expire(2, t0 + 2s, 1s);
  EXPECT_EQ(waiting.kind, Expiry::Kind::Later);
  EXPECT_EQ(waiting.next, t0 + 3s);
  ASSERT_TRUE(pending_.take_side(2, 2, 20, t0 + 5s));
  EXPECT_EQ(kind(2, 4s), Expiry::Kind::Later);
  // Once the side has left at 5 s, the bridge expires as unattached and comes back flagged as
  // having missed its partner.
  const Expiry due = pending_.expire(2, t0 + 5s, 1s);
  EXPECT_EQ(due.kind, Expiry::Kind::Unattached);
  ASSERT_TRUE(due.bridge);
  EXPECT_TRUE(due.bridge->partner_missed);
  EXPECT_EQ(pending_.size(), 0u);
}

TEST_F(PendingBridgesTest, AConnectionsEndTakesTheBridgesItRequestedOrServes) {
  (void)pending_.insert(1, bridge());
  (void)pending_.insert(2, bridge());
  PendingBridge unrelated = bridge();
  unrelated.ctrl_sender = other_.channel.sender;
  unrelated.host_sender = other_.channel.sender;
  (void)pending_.insert(3, std::move(unrelated));
  // Bridges 1 and 2 name host_ as server and ctrl_ as requester; removing ctrl_'s bridges empties
  // host_'s list too, and bridge 3 stays.
  EXPECT_EQ(pending_.ids_of_connection(host_.channel.sender).size(), 2u);
  EXPECT_EQ(pending_.remove_of_connection(ctrl_.channel.sender).size(), 2u);
  EXPECT_EQ(pending_.size(), 1u);
  EXPECT_TRUE(pending_.ids_of_connection(host_.channel.sender).empty());
}

}  // namespace
}  // namespace ov::gateway
