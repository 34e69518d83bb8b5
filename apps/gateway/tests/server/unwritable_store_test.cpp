// The gateway over a real database file that cannot write some of its rows: a trigger of the
// test's own (through its plain connection) refuses them as a full disk would. A device or a
// session the store cannot record is refused, not served untraced (a session's refusal costs
// its user no session grant), and a known device is still served; the pass phrase's device
// that the store could tell nothing of is served, its id kept from other keys until its row is
// written; a session's record and its audit row are written as one, at its start and at its end.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/hash.h"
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

/// A key of a host that made it up on its first start.
Bytes32 made_up_key(std::uint8_t fill) {
  Bytes32 key{};
  key.fill(fill);
  return key;
}

/// A Register of `device_id` with `key` on a new connection from `source`, kept open.
struct Attempt {
  /// Of its RegisterAck; -1 without one, -2 for a refusal that left the connection open.
  int status = -1;
  std::unique_ptr<RawPeer> peer;
};

Attempt register_from(const GatewayUnderTest& gateway, const std::string& source,
                      std::uint32_t device_id, const Bytes32& key) {
  Attempt registration{-1, connect_from(gateway, source)};
  RawPeer& peer = *registration.peer;
  if (!peer.send(register_frame(device_id, key))) return registration;
  auto ack = next_frame_of(peer, FrameType::RegisterAck, kSlowWait);
  if (!ack) return registration;
  auto decoded = protocol::RegisterAck::decode(ack->payload);
  if (!decoded) return registration;
  // A refusal ends the connection.
  registration.status = decoded->status != 0 && !peer.wait_closed(kWait) ? -2 : decoded->status;
  return registration;
}

/// The device ids the built-in administrator's list shows.
std::vector<std::uint32_t> listed_ids(const GatewayUnderTest& gateway) {
  std::vector<std::uint32_t> ids;
  auto peer = gateway.connect();
  if (!peer->send(list_frame(admin_token()))) return ids;
  auto frame = next_frame_of(*peer, FrameType::DeviceList, kSlowWait);
  if (!frame) return ids;
  auto list = protocol::DeviceList::decode(frame->payload);
  if (!list) return ids;
  for (const auto& entry : list->entries) ids.push_back(entry.device_id);
  std::ranges::sort(ids);
  return ids;
}

class UnwritableStoreTest : public StoredGatewayTest {
 protected:
  /// Makes `event` on `table` fail as a full disk would, for every connection to the file.
  void refuse(const std::string& table, const std::string& event, const std::string& when = "1") {
    ASSERT_EQ(raw_.exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE {1} ON {0} WHEN {2} BEGIN "
                                    "SELECT RAISE(ABORT, 'database or disk is full'); END",
                                    table, event, when)),
              "");
  }
  void allow(const std::string& table) {
    ASSERT_EQ(raw_.exec(fmt::format("DROP TRIGGER refuse_{}", table)), "");
  }

  std::string count(const std::string& where) {
    return raw_.value("SELECT COUNT(*) FROM " + where);
  }
};

TEST_F(UnwritableStoreTest, ADeviceOrSessionWithoutItsRowIsRefusedUntilTheRowCanBeWritten) {
  GatewayOptions bounded = options();
  // One first use a source: a refusal that did not give its grant back would shut the
  // source out once the store writes again.
  bounded.limits.first_use_registrations = 1;
  bounded.limits.first_use_period = std::chrono::hours(1);
  // One session an hour: a refusal that kept its user's session grant would refuse the
  // request served once the store writes again.
  bounded.limits.user.sessions = {1, std::chrono::hours(1)};
  GatewayUnderTest gateway(bounded);
  auto known = register_host(gateway, 7);
  ASSERT_EQ(count("devices WHERE device_id = 7"), "1") << "answered once its row is written";
  refuse("devices", "INSERT");
  refuse("sessions", "INSERT");

  // Every registration that would need a new row: the first use of an id, another key for
  // the same id, the pass phrase's key for an id never recorded.
  struct Unrecorded {
    std::string source;
    std::uint32_t device_id;
    Bytes32 key;
  };
  const std::vector<Unrecorded> unrecorded = {{"127.0.0.5", 901, made_up_key(0xa1)},
                                              {"127.0.0.6", 901, made_up_key(0xb2)},
                                              {"127.0.0.7", 902, host_key()}};
  std::vector<Attempt> tried;
  for (const Unrecorded& row : unrecorded) {
    tried.push_back(register_from(gateway, row.source, row.device_id, row.key));
    EXPECT_EQ(tried.back().status, 1) << row.source << " " << row.device_id;
    EXPECT_FALSE(gateway.state().devices.route(row.device_id)) << row.device_id;
  }
  EXPECT_TRUE(log_.contains("设备 901 落库失败: "));
  EXPECT_TRUE(log_.contains("设备 902 落库失败: "));
  EXPECT_EQ(count("audit_events WHERE action = 'register' AND actor != 'device-7'"), "0");
  // A known device is served whatever the store can write.
  auto again = register_host(gateway, 7);
  EXPECT_EQ(listed_ids(gateway), std::vector<std::uint32_t>{7});

  // A session whose record cannot be written is refused as busy: nothing pending, nothing
  // relayed, no place held.
  auto controller = gateway.connect();
  const Requested refused = request_session(*controller, *again, 7);
  EXPECT_FALSE(refused.relayed) << "a session without its record reached the host";
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(gateway.state().pending.size(), 0u);
  GatewayState& state = gateway.state();
  EXPECT_TRUE(eventually([&] {
    return state.users.of(0)->open_requests() == 0 && state.sessions_by_user->held("0") == 0 &&
           state.sessions_by_device->held("7") == 0;
  })) << "its places go with the request";
  EXPECT_TRUE(log_.contains("的记录无法写入存储，以 BUSY 拒绝: "));
  EXPECT_EQ(count("audit_events WHERE action = 'conn_req'"), "0");

  // The store writes again: the same registration and the same request are served.
  allow("devices");
  allow("sessions");
  for (const Unrecorded& row : unrecorded) {
    const bool second_key = row.source == "127.0.0.6";
    EXPECT_EQ(register_from(gateway, row.source, row.device_id, row.key).status, second_key ? 1 : 0)
        << row.source << (second_key ? ": the id is the first key's now" : "");
  }
  // The host's first ConnectRelay is this session's: the refused one relayed nothing. Within
  // the hour: the refusal gave its session grant back.
  const Requested served = request_session(*controller, *again, 7);
  EXPECT_TRUE(served.relayed);
  EXPECT_EQ(served.status, 0);
  EXPECT_EQ(count(fmt::format("sessions WHERE session_id = {}", served.session)), "1");
  EXPECT_EQ(count("audit_events WHERE action = 'conn_req'"), "1");
}

TEST_F(UnwritableStoreTest, APassPhraseDeviceServedWithoutItsRowKeepsItsIdAndGetsItsRowLater) {
  GatewayUnderTest gateway(options());
  // The store can tell nothing of device rows nor write one: the pass phrase's key is served
  // all the same.
  ASSERT_EQ(raw_.exec("ALTER TABLE devices RENAME TO devices_away"), "");
  auto host = register_host(gateway, 901);
  EXPECT_TRUE(log_.contains("设备 901 落库失败: "));
  ASSERT_EQ(raw_.exec("ALTER TABLE devices_away RENAME TO devices"), "");
  EXPECT_EQ(count("devices WHERE device_id = 901"), "0");

  // The store works again, the row is not written yet: another key's first use of the id is
  // refused while the device is registered, which stays as it was.
  EXPECT_EQ(register_from(gateway, "127.0.0.5", 901, made_up_key(0xa1)).status, 1);
  EXPECT_TRUE(log_.contains("设备 901 注册被拒：该设备已在线，新密钥不能首次注册"));
  const auto route = gateway.state().devices.route(901);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->key_digest, crypto::sha256(ByteView(host_key())));
  EXPECT_EQ(count("devices WHERE device_id = 901"), "0");

  // Its next heartbeat writes its row, with the pass phrase's key: once it goes, the id is
  // still not anyone's first use.
  ASSERT_TRUE(host->send(protocol::make_frame(protocol::Heartbeat{1})));
  EXPECT_TRUE(eventually([&] { return count("devices WHERE device_id = 901") == "1"; }, kSlowWait));
  host->close();
  ASSERT_TRUE(eventually([&] { return !gateway.state().devices.route(901); }));
  EXPECT_EQ(register_from(gateway, "127.0.0.6", 901, made_up_key(0xb2)).status, 1);
  EXPECT_EQ(register_from(gateway, "127.0.0.7", 901, host_key()).status, 0);
  EXPECT_EQ(count("devices WHERE device_id = 901"), "1");
}

TEST_F(UnwritableStoreTest, ASessionsStartAndItsEndEachGoWithTheirAuditRowInOneWrite) {
  GatewayUnderTest gateway(options());
  auto host = register_host(gateway, 7);
  auto controller = gateway.connect();
  // A request's record and its "conn_req" row: one commit, nothing else writes meanwhile.
  const std::uint64_t before = store_->commits();
  ASSERT_TRUE(controller->send(connect_req_frame(7, admin_token())));
  auto relay = next_frame_of(*host, FrameType::ConnectRelay);
  ASSERT_TRUE(relay);
  EXPECT_EQ(store_->commits() - before, 1u);
  EXPECT_EQ(count("audit_events WHERE action = 'conn_req'"), "1");
  const std::uint32_t refused = protocol::ConnectRelay::decode(relay->payload)->session_id;
  ASSERT_TRUE(host->send(protocol::make_frame(protocol::ConnectAck{refused, 1, std::nullopt})));
  ASSERT_TRUE(next_frame_of(*controller, FrameType::ConnectAck));

  // However a relay ends, its row names the end the record has.
  struct End {
    const char* how;
    std::function<void(std::uint32_t)> end;
  };
  const std::vector<End> ends = {
      {"normal",
       [&](std::uint32_t session) {
         auto [ctrl, host_side] = pair_bridge(gateway, session);
         ASSERT_TRUE(ctrl->send_bytes(Bytes(100, 'u')));
         ASSERT_TRUE(host_side->read_bytes(100, kWait));
         ctrl->shutdown_send();
         host_side->shutdown_send();
         ASSERT_TRUE(ctrl->wait_closed(kWait));
       }},
      {"error",
       [&](std::uint32_t session) {
         auto [ctrl, host_side] = pair_bridge(gateway, session);
         reset_connection(*host_side);
         ASSERT_TRUE(ctrl->wait_closed(kWait));
       }},
      {"aborted", [&](std::uint32_t session) { ASSERT_TRUE(abort_pairing(gateway, session)); }},
  };
  refuse("sessions", "UPDATE", "NEW.end_reason IS NOT NULL");
  for (const End& row : ends) {
    const std::uint32_t session = open_session(*controller, *host, 7);
    row.end(session);
    // Once its end has been tried, neither stands.
    ASSERT_TRUE(log_.wait_for(fmt::format("会话 {} 结束记账失败: ", session), kSlowWait))
        << row.how;
    EXPECT_EQ(count(fmt::format("audit_events WHERE detail LIKE 'session {}:%'", session)), "0")
        << row.how << ": a row says the session ended while its record is open";
    EXPECT_EQ(count(fmt::format("sessions WHERE session_id = {} AND ended_at IS NULL", session)),
              "1")
        << row.how;
  }

  allow("sessions");
  for (const End& row : ends) {
    const std::uint32_t session = open_session(*controller, *host, 7);
    row.end(session);
    const std::string rows = fmt::format("audit_events WHERE detail LIKE 'session {}:%'", session);
    ASSERT_TRUE(eventually([&] { return count(rows) == "1"; }, kSlowWait)) << row.how;
    EXPECT_EQ(count(fmt::format("sessions WHERE session_id = {} AND end_reason = '{}'", session,
                                row.how)),
              "1")
        << row.how;
  }
}

}  // namespace
}  // namespace ov::gateway
