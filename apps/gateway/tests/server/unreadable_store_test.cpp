// The gateway over a real database file that cannot read some of what it needs: a table moved
// away by the test's own plain connection, or the whole file while its journal's path is a
// folder. A token or a right the store cannot read is no "no such token" and no "no right": a
// connection request is refused BUSY, a device list ends its connection (its frame has no way
// to say so, and an empty one says the user has no devices), a controller's bridge attach is
// refused BUSY. Once the store reads again, the same requests are served.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/server/stored_gateway_test.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"

namespace ov::gateway {
namespace {

using namespace testing;
using protocol::FrameType;
using testsupport::count_containing;
using testsupport::eventually;
using testsupport::RawPeer;

/// The device ids a list with `token` on `peer` shows, sorted; nullopt when the connection
/// ends without a DeviceList.
std::optional<std::vector<std::uint32_t>> shown_ids(RawPeer& peer, const Bytes32& token) {
  if (!peer.send(list_frame(token))) return std::nullopt;
  auto frame = next_frame_of(peer, FrameType::DeviceList, kSlowWait);
  if (!frame) return std::nullopt;
  auto list = protocol::DeviceList::decode(frame->payload);
  if (!list) return std::nullopt;
  std::vector<std::uint32_t> ids;
  for (const auto& entry : list->entries) ids.push_back(entry.device_id);
  std::ranges::sort(ids);
  return ids;
}

/// A way for the store to stop reading, and its undoing.
struct Unreadable {
  std::string what;
  std::function<void()> make;
  std::function<void()> mend;
  /// Whether rows are still written meanwhile.
  bool writes = true;
  /// Whether the built-in administrator's list is still served: the pass phrase's key needs
  /// no store, the devices' groups do.
  bool admin_lists = true;
  /// The BridgeAttachAck of a controller's attach to no session: 3 when its token cannot be
  /// looked up, 2 (no session) when it can.
  int attach_status = 2;
};

class UnreadableStoreTest : public StoredGatewayTest {
 protected:
  GatewayOptions lenient() const {
    GatewayOptions lenient = options();
    lenient.limits.user.request_interval = std::chrono::microseconds(1);
    return lenient;
  }

  /// Moves `table` out of the store's sight, as a second program could.
  std::function<void()> hide(const std::string& table) {
    return [this, table] {
      ASSERT_EQ(raw_.exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_hidden", table)), "");
    };
  }
  std::function<void()> show(const std::string& table) {
    return [this, table] {
      ASSERT_EQ(raw_.exec(fmt::format("ALTER TABLE {0}_hidden RENAME TO {0}", table)), "");
    };
  }

  /// A folder where the journal goes: every transaction of the file fails, reads too. Made
  /// between two of the gateway's transactions (one holds a journal file while it runs).
  void block_journal() {
    std::error_code ec;
    ASSERT_TRUE(eventually([&] { return std::filesystem::create_directory(journal_, ec); }))
        << ec.message();
  }
  void unblock_journal() { ASSERT_TRUE(std::filesystem::remove(journal_)); }

  std::vector<Unreadable> ways() {
    return {
        {"tokens", hide("tokens"), show("tokens"), true, true, 3},
        {"rights", hide("user_group_auth"), show("user_group_auth"), true, true, 2},
        {"devices", hide("devices"), show("devices"), true, false, 2},
        {"the whole file", [this] { block_journal(); }, [this] { unblock_journal(); }, false, false,
         3},
    };
  }

  std::string count(const std::string& where) {
    return raw_.value("SELECT COUNT(*) FROM " + where);
  }

  std::string journal_ = db_ + "-journal";
};

TEST_F(UnreadableStoreTest, ATokenOrRightThatCannotBeReadIsRefusedBusyAndAListEndsItsConnection) {
  add_full_control_users(*store_, {"alice"});
  GatewayUnderTest gateway(lenient());
  GatewayState& state = gateway.state();
  auto host = register_host(gateway, 7);
  const Bytes32 alice = token_of(gateway, "alice");
  const std::vector<std::uint32_t> seven = {7};

  // On a readable store an unknown token names nobody: an empty list, PERM_DENIED.
  Bytes32 unknown{};
  unknown.fill(0x5a);
  auto stranger = gateway.connect();
  EXPECT_EQ(shown_ids(*stranger, unknown), std::vector<std::uint32_t>{});
  const Requested guessed = request_session(*stranger, *host, 7, unknown);
  EXPECT_FALSE(guessed.relayed);
  EXPECT_EQ(guessed.status, 1);

  auto served = gateway.connect();
  int busy_rows = 0;
  for (const Unreadable& way : ways()) {
    SCOPED_TRACE(way.what);
    // A connection that counts for alice: a refusal's row is hers whether or not her token
    // could be looked up.
    auto asker = gateway.connect();
    ASSERT_EQ(shown_ids(*asker, alice), seven);
    way.make();

    const Requested refused = request_session(*asker, *host, 7, alice);
    EXPECT_FALSE(refused.relayed);
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(state.pending.size(), 0u);
    EXPECT_EQ(shown_ids(*asker, alice), std::nullopt);
    EXPECT_TRUE(asker->wait_closed(kWait)) << "a list it cannot read ends the connection";

    auto admin = gateway.connect();
    const auto admins = shown_ids(*admin, admin_token());
    EXPECT_EQ(admins, way.admin_lists ? std::optional(seven) : std::nullopt);
    auto bridge = gateway.connect();
    ASSERT_TRUE(bridge->send(attach_frame(4242, 1, alice)));
    EXPECT_EQ(attach_status(*bridge), way.attach_status);

    way.mend();
    EXPECT_EQ(shown_ids(*served, alice), seven);
    const Requested again = request_session(*served, *host, 7, alice, 1);
    EXPECT_TRUE(again.relayed);
    EXPECT_EQ(again.status, 1) << "the host's own answer";
    if (way.writes) ++busy_rows;
    // Its row follows its answer.
    const std::string rows =
        "audit_events WHERE actor = 'alice' AND action = 'conn_deny' AND "
        "detail = 'device 7: BUSY（存储无法读取）'";
    EXPECT_TRUE(eventually([&] { return count(rows) == std::to_string(busy_rows); }, kSlowWait))
        << count(rows);
  }
  EXPECT_TRUE(log_.contains("ConnectReq 的 token 无法从存储读取，以 BUSY 拒绝: "));
  EXPECT_TRUE(log_.contains("ListDevices 的 token 无法从存储读取，关闭连接: "));
  EXPECT_TRUE(log_.contains("用户 id 1 对设备 7 的权限无法从存储读取，以 BUSY 拒绝: "));
  EXPECT_TRUE(log_.contains("用户 id 1 的设备列表无法从存储读取，关闭连接: "));
  EXPECT_TRUE(log_.contains("会话 4242 桥接附着的 token 无法从存储读取: "));
}

TEST_F(UnreadableStoreTest, RowsThatCannotBeWrittenGiveAFewLinesAnActionAndASummaryOfTheRest) {
  add_full_control_users(*store_, {"alice"});
  GatewayUnderTest gateway(lenient());
  log::testing::Capture store_lines("ov_store", spdlog::level::info);
  auto host = register_host(gateway, 7);
  const Bytes32 alice = token_of(gateway, "alice");
  auto asker = gateway.connect();
  ASSERT_EQ(shown_ids(*asker, alice), std::vector<std::uint32_t>{7});
  block_journal();

  // Each refusal has a row, and none can be written.
  constexpr std::size_t kRequests = 200;
  ASSERT_TRUE(asker->send_bytes(repeated(connect_req_frame(7, alice), kRequests)));
  const std::vector<int> statuses = connect_statuses(*asker, kRequests);
  EXPECT_EQ(statuses, std::vector<int>(kRequests, 3));
  // The connection serves one frame after the other, the refusals' rows with them: once the
  // list after them ends it, every row was tried.
  EXPECT_EQ(shown_ids(*asker, alice), std::nullopt);
  ASSERT_TRUE(asker->wait_closed(kWait));
  const std::size_t shown =
      count_containing(store_lines, "审计写入失败（actor=alice action=conn_deny）: ");
  EXPECT_GE(shown, 1u) << "the first shows at once, with its error";
  EXPECT_LE(shown, gateway.state().limits.audit_failure_lines.per_period);

  // The rest come out as one summary line with their count (here at the stop, before the
  // period ends).
  unblock_journal();
  gateway.stop();
  EXPECT_EQ(count_containing(store_lines,
                             fmt::format("审计写入失败（action=conn_deny）：各来源另有 {} 条",
                                         kRequests - shown)),
            1u);
}

TEST_F(UnreadableStoreTest, ARegistrationWhoseKeyCannotBeReadBlamesTheStoreAndIsServedOnceItReads) {
  GatewayUnderTest gateway(options());
  Bytes32 own_key{};
  own_key.fill(0x3c);
  register_host(gateway, 31, own_key)->close();
  ASSERT_TRUE(eventually([&] { return !gateway.state().devices.route(31); }));

  // The RegisterAck of the device's key on a new connection, kept open; -1 without one.
  std::vector<std::unique_ptr<RawPeer>> hosts;
  auto registered = [&] {
    RawPeer& peer = *hosts.emplace_back(gateway.connect());
    if (!peer.send(register_frame(31, own_key))) return -1;
    auto ack = next_frame_of(peer, FrameType::RegisterAck, kSlowWait);
    if (!ack) return -1;
    auto decoded = protocol::RegisterAck::decode(ack->payload);
    return decoded ? static_cast<int>(decoded->status) : -1;
  };
  block_journal();
  EXPECT_EQ(registered(), 1) << "refused, so that the host tries again";
  EXPECT_TRUE(log_.contains("设备 31 注册被拒：凭据查询失败（存储无法读取，未比对密钥）："));
  EXPECT_FALSE(log_.contains("token 不匹配")) << "the key was never compared";
  unblock_journal();
  EXPECT_EQ(registered(), 0);
  EXPECT_TRUE(gateway.state().devices.route(31));
}

}  // namespace
}  // namespace ov::gateway
