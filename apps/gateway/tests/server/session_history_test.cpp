// Session records across restarts of the gateway, on one real database file: every row ends in
// the run that started it, with its own reason; the ids of a new run go on after the recorded
// ones, no row of an earlier run is replaced, and what an earlier run left open is ended when
// the next one starts.

#include "gateway/server/session_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/server/gateway_state.h"
#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "protocol/gateway_payloads.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using testsupport::RawPeer;

/// Pairs both bridge connections of `session`, sends `up` bytes one way and ends both.
void relay_and_end(const GatewayUnderTest& gateway, std::uint32_t session, std::size_t up) {
  auto [ctrl, host] = pair_bridge(gateway, session);
  ASSERT_TRUE(ctrl->send_bytes(Bytes(up, 'u')));
  ASSERT_TRUE(host->read_bytes(up, kWait));
  ctrl->shutdown_send();
  host->shutdown_send();
  ASSERT_TRUE(ctrl->wait_closed(kWait));
  ASSERT_TRUE(host->wait_closed(kWait));
}

/// The end reason of every session row, by session id.
std::map<std::int64_t, std::optional<std::string>> end_reasons(const Store& store) {
  std::map<std::int64_t, std::optional<std::string>> out;
  auto rows = store.recent_sessions(-1);
  EXPECT_TRUE(rows) << rows.error().chain();
  if (rows) {
    for (const SessionRow& row : *rows) out[row.session_id] = row.end_reason;
  }
  return out;
}

/// A gateway over `store` whose hosts neither fall silent nor are hurried to answer within a
/// test's life.
GatewayOptions patient_gateway(std::shared_ptr<const Store> store) {
  GatewayOptions options;
  options.store = std::move(store);
  options.timing.silence_limit = std::chrono::hours(1);
  options.timing.host_answer_wait = std::chrono::hours(1);
  return options;
}

TEST(SessionHistoryTest, EveryRowEndsInItsOwnRunWithItsOwnReasonAndARestartGoesOnAfterThem) {
  testsupport::ScratchDir dir;
  auto store = open_shared_store((dir.path() / "gateway.db").string());
  // Session 5's host never answers: within the life of this test it stays pending. Session 2's
  // requester goes well before its bridge connections would be missed.
  GatewayOptions options = patient_gateway(store);
  options.timing.attach_wait = std::chrono::seconds(2);
  const std::map<std::int64_t, std::optional<std::string>> ended_in_the_first_run = {
      {1, "refused"}, {2, "aborted"}, {3, "timeout"}, {4, "normal"}, {5, std::nullopt}};
  {
    log::testing::Capture log("ov_gateway");
    // These outlive the server: its end leaves session 5 open, as a crash would.
    std::unique_ptr<RawPeer> host;
    std::unique_ptr<RawPeer> controller;
    GatewayUnderTest first(options);
    host = register_host(first, 7);
    controller = first.connect();

    // 1: the host refuses.
    ASSERT_TRUE(controller->send(connect_req_frame(7, admin_token())));
    auto relay = next_frame_of(*host, protocol::FrameType::ConnectRelay);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(host->send(protocol::make_frame(protocol::ConnectAck{1, 1, std::nullopt})));
    ASSERT_TRUE(next_frame_of(*controller, protocol::FrameType::ConnectAck));

    // 2: the requester goes before any bridge connection came.
    {
      auto gone = first.connect();
      EXPECT_EQ(open_session(*gone, *host, 7), 2u);
      gone->close();
    }

    // 3: the host's bridge connection waits for its partner in vain, then the requester goes.
    {
      auto requester = first.connect();
      EXPECT_EQ(open_session(*requester, *host, 7), 3u);
      auto waiting = first.connect();
      ASSERT_TRUE(waiting->send(attach_frame(3, 2, host_key())));
      EXPECT_EQ(attach_status(*waiting), 2) << "the partner wait ran out";
      requester->close();
    }

    // 4: relayed to its end.
    EXPECT_EQ(open_session(*controller, *host, 7), 4u);
    relay_and_end(first, 4, 1000);

    // 5: requested, never answered, still pending when the server ends.
    ASSERT_TRUE(controller->send(connect_req_frame(7, admin_token())));
    relay = next_frame_of(*host, protocol::FrameType::ConnectRelay);
    ASSERT_TRUE(relay);
    EXPECT_EQ(protocol::ConnectRelay::decode(relay->payload)->session_id, 5u);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return end_reasons(*store) == ended_in_the_first_run; }, kSlowWait))
        << "each row but the pending one ends in its own run";
  }

  log::testing::Capture log("ov_gateway");
  GatewayUnderTest second(options);
  EXPECT_TRUE(log.contains("上次运行遗留 1 条未结束的会话记录，已记为结束（gateway_restart）"));
  auto host = register_host(second, 8);
  auto controller = second.connect();
  EXPECT_EQ(open_session(*controller, *host, 8), 6u) << "ids go on after the recorded ones";

  auto rows = store->recent_sessions(-1);
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 6u);
  const SessionRow& sixth = (*rows)[0];
  const SessionRow& left_open = (*rows)[1];
  const SessionRow& relayed = (*rows)[2];
  EXPECT_EQ(sixth.session_id, 6);
  EXPECT_EQ(sixth.device_id, 8);
  EXPECT_FALSE(sixth.end_reason);
  EXPECT_EQ(left_open.session_id, 5);
  EXPECT_TRUE(left_open.ended_at);
  EXPECT_FALSE(left_open.bytes_up) << "what it carried is not known";
  EXPECT_EQ(left_open.end_reason, kRestartEndReason);
  EXPECT_EQ(relayed.session_id, 4);
  EXPECT_EQ(relayed.bytes_up, 1000);
  EXPECT_EQ(relayed.bytes_down, 0);
  EXPECT_EQ(relayed.end_reason, "normal");
  for (std::size_t i = 3; i < rows->size(); ++i) {
    EXPECT_TRUE((*rows)[i].ended_at) << (*rows)[i].session_id;
    EXPECT_EQ((*rows)[i].bytes_up, 0) << "a session that never relayed carried nothing";
  }
}

TEST(SessionHistoryTest, AStoreThatCannotTellTheLargestIdIsAStartFailure) {
  testsupport::ScratchDir dir;
  const std::string path = (dir.path() / "gateway.db").string();
  auto store = open_shared_store(path);
  ASSERT_TRUE(store->start_session(41, 0, 7, "bridged"));
  RawDb raw(path);
  ASSERT_EQ(raw.exec("ALTER TABLE sessions RENAME TO sessions_elsewhere"), "");
  GatewayOptions options;
  options.store = store;
  try {
    GatewayUnderTest gateway(options);
    ADD_FAILURE() << "started with ids from 1, over session 41 of an earlier run";
  } catch (const std::runtime_error& failure) {
    EXPECT_THAT(failure.what(),
                ::testing::HasSubstr("无法读出已记录的最大会话编号，不能续接会话记录: "));
  }
}

TEST(SessionHistoryTest, TheNextIdFollowsTheLargestRecordedOneWithinTheU32Range) {
  testsupport::ScratchDir dir;
  auto store = Store::open((dir.path() / "gateway.db").string());
  ASSERT_TRUE(store) << store.error().chain();
  EXPECT_EQ(resume_session_history(*store).value_or(0), 1u);
  ASSERT_TRUE(store->start_session(41, 0, 7, "bridged"));
  ASSERT_TRUE(store->start_session(9, 0, 7, "bridged"));
  EXPECT_EQ(resume_session_history(*store).value_or(0), 42u);
  ASSERT_TRUE(store->start_session(4294967295u, 0, 7, "bridged"));
  EXPECT_EQ(resume_session_history(*store).value_or(0), 1u)
      << "past the largest u32 the count starts over";
  // The rows left open were ended by the first call; later calls find none.
  auto rows = store->recent_sessions(-1);
  ASSERT_TRUE(rows);
  for (const SessionRow& row : *rows) EXPECT_EQ(row.end_reason, kRestartEndReason);
}

TEST(SessionHistoryTest, ABridgeIsPendingOnlyOnceItsRecordIsWritten) {
  testsupport::ScratchDir dir;
  const std::string path = (dir.path() / "gateway.db").string();
  (void)open_shared_store(path);
  // At every store operation, each pending session must have its row already: an end that
  // came in between would find none and leave the row open for ever.
  std::atomic<GatewayState*> watched{nullptr};
  std::atomic<int> rowless{0};
  RawDb looker(path);
  auto opened = Store::open(path, [&] {
    if (GatewayState* state = watched.load()) {
      for (const std::uint32_t id : state->pending.ids()) {
        const std::string count =
            looker.value(fmt::format("SELECT COUNT(*) FROM sessions WHERE session_id = {}", id));
        if (count != "1") ++rowless;
      }
    }
    return static_cast<std::int64_t>(std::time(nullptr));
  });
  ASSERT_TRUE(opened) << opened.error().chain();
  GatewayOptions options;
  options.store = std::make_shared<const Store>(std::move(*opened));
  options.timing.silence_limit = std::chrono::hours(1);
  GatewayUnderTest gateway(options);
  watched = &gateway.state();
  auto host = register_host(gateway, 7);
  auto controller = gateway.connect();
  for (std::uint32_t expected = 1; expected <= 3; ++expected) {
    EXPECT_EQ(open_session(*controller, *host, 7), expected);
  }
  watched = nullptr;
  EXPECT_EQ(rowless.load(), 0) << "a bridge was pending before its row was written";
}

TEST(SessionHistoryTest, AfterTheIdsWrapNewSessionsPassOverTheRecordedOnes) {
  testsupport::ScratchDir dir;
  auto store = open_shared_store((dir.path() / "gateway.db").string());
  for (std::uint32_t id : {1u, 2u, 3u, 4294967295u}) {
    ASSERT_TRUE(store->start_session(id, 9, 70, "bridged"));
    ASSERT_TRUE(store->end_session(id, 100, 200, "normal"));
  }
  const auto before = store->recent_sessions(-1);
  ASSERT_TRUE(before);
  GatewayOptions options;
  options.store = store;
  options.timing.silence_limit = std::chrono::hours(1);
  GatewayUnderTest gateway(options);
  ASSERT_EQ(gateway.state().next_session_id.load(), 1u) << "past the largest u32, from 1";
  auto host = register_host(gateway, 7);
  auto controller = gateway.connect();

  // The host refuses both: each ends its own row.
  for (std::uint32_t expected : {4u, 5u}) {
    ASSERT_TRUE(controller->send(connect_req_frame(7, admin_token())));
    auto relay = next_frame_of(*host, protocol::FrameType::ConnectRelay);
    ASSERT_TRUE(relay);
    const auto session = protocol::ConnectRelay::decode(relay->payload);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->session_id, expected) << "the first id no row holds";
    ASSERT_TRUE(host->send(
        protocol::make_frame(protocol::ConnectAck{session->session_id, 1, std::nullopt})));
    ASSERT_TRUE(next_frame_of(*controller, protocol::FrameType::ConnectAck));
  }
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        auto reasons = end_reasons(*store);
        return reasons[4] == "refused" && reasons[5] == "refused";
      },
      kSlowWait));
  auto after = store->recent_sessions(-1);
  ASSERT_TRUE(after);
  for (const SessionRow& earlier : *before) {
    EXPECT_NE(std::ranges::find(*after, earlier), after->end()) << "row " << earlier.session_id;
  }
  // Each request's row names the id its record took, not the one first tried.
  auto audit = store->recent_audit(-1);
  ASSERT_TRUE(audit);
  std::vector<std::string> requests;
  for (const AuditRow& row : *audit) {
    if (row.action == "conn_req") requests.push_back(row.detail);
  }
  std::ranges::sort(requests);
  EXPECT_EQ(requests, (std::vector<std::string>{"session 4 → device 7", "session 5 → device 7"}));
}

TEST(SessionHistoryTest, ACleanStopEndsWhatRelaysWithItsCountsAndWhatIsPending) {
  testsupport::ScratchDir dir;
  auto store = open_shared_store((dir.path() / "gateway.db").string());
  GatewayOptions options = patient_gateway(store);
  std::uint32_t relaying = 0;
  std::uint32_t pending = 0;
  {
    log::testing::Capture log("ov_gateway");
    GatewayUnderTest gateway(options);
    auto host = register_host(gateway, 7);
    auto controller = gateway.connect();
    relaying = open_session(*controller, *host, 7);
    auto [ctrl, host_side] = pair_bridge(gateway, relaying);
    ASSERT_TRUE(ctrl->send_bytes(Bytes(1000, 'u')));
    ASSERT_TRUE(host_side->read_bytes(1000, kWait));
    ASSERT_TRUE(testsupport::eventually([&] {
      const auto running = gateway.state().relays.running();
      return running.size() == 1 && running[0].ctrl_to_host == 1000;
    }));
    ASSERT_TRUE(controller->send(connect_req_frame(7, admin_token())));
    auto relay = next_frame_of(*host, protocol::FrameType::ConnectRelay);
    ASSERT_TRUE(relay);
    pending = protocol::ConnectRelay::decode(relay->payload)->session_id;

    end_sessions_at_stop(gateway.state());
    EXPECT_TRUE(log.contains("停止时结束 2 条会话记录（gateway_stop）"));
    // The relay's own end, when the server's end closes it, changes nothing.
  }
  auto rows = store->recent_sessions(-1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const SessionRow& row : *rows) {
    EXPECT_EQ(row.end_reason, kStopEndReason) << row.session_id;
    EXPECT_EQ(row.bytes_up, row.session_id == relaying ? 1000 : 0) << row.session_id;
    EXPECT_EQ(row.bytes_down, 0) << row.session_id;
  }
  EXPECT_TRUE(
      std::ranges::any_of(*rows, [&](const SessionRow& row) { return row.session_id == pending; }));

  log::testing::Capture log("ov_gateway");
  GatewayUnderTest next(options);
  EXPECT_FALSE(log.contains("上次运行遗留")) << "the stop ended them in their own run";
}

}  // namespace
}  // namespace ov::gateway
