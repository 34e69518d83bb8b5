// The gateway over a real database file that cannot write some of its rows: a trigger of the
// test's own (through its plain connection) refuses them as a full disk would. A session's
// record and its audit row are written as one, at its start and at its end.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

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
