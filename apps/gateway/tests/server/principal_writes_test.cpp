// What signed-in users and registered devices can make a real gateway store and log: a
// device whose key is registered again at full rate is served once per spacing, stays listed
// and writes a line and a row a period with one summary; a user's correct sign-ins keep at
// most its tokens, come at its rate and write a line and a row a period; many users' writes
// together stay within the total, with one summary of all; and a BUSY refusal is answered
// while its row still waits for the store.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "gateway/server/failure_audit_rows.h"
#include "gateway/store/store.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/server/stored_gateway_test.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"
#include "tests/support/scoped_state.h"

namespace ov::gateway {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using protocol::FrameType;
using testsupport::count_containing;
using testsupport::eventually;
using testsupport::RawPeer;
using Clock = std::chrono::steady_clock;

/// A gateway with a database of its own, whose principals get `rows` rows (and lines) of
/// each action a minute and `total` of each action from all of them.
class PrincipalWritesTest : public ::testing::Test {
 protected:
  GatewayOptions options(std::size_t rows, std::size_t total) const {
    GatewayOptions options;
    options.store = store_;
    options.limits.principal_audit = {.rows = rows, .period = 60s};
    options.limits.principal_writes = {.per_period = total, .period = 60s};
    return options;
  }

  std::size_t audit_rows(const std::string& where) {
    return std::stoul(raw_.value("SELECT COUNT(*) FROM audit_events WHERE " + where));
  }

  testsupport::ScratchDir dir_;
  std::string db_ = (dir_.path() / "gateway.db").string();
  std::shared_ptr<const Store> store_ = open_shared_store(db_);
  RawDb raw_{db_};
};

bool lists_device(RawPeer& peer, std::uint32_t device) {
  if (!peer.send(list_frame(admin_token()))) return false;
  auto list = next_frame_of(peer, FrameType::DeviceList);
  if (!list) return false;
  auto decoded = protocol::DeviceList::decode(list->payload);
  return decoded && std::ranges::any_of(decoded->entries, [device](const auto& entry) {
           return entry.device_id == device;
         });
}

TEST_F(PrincipalWritesTest, ADeviceRegisteredAgainAtFullRateIsServedOncePerSpacingAndStaysListed) {
  GatewayOptions setup = options(1, 60);
  setup.timing.registration_spacing = 400ms;
  setup.timing.silence_limit = 60s;  // the device beats as a host does: seldom
  setup.limits.connections_per_source = 16;
  setup.limits.user.request_interval = 1us;  // the watcher lists as often as it likes
  GatewayUnderTest gateway(setup);
  constexpr std::uint32_t kDevice = 515;
  const Bytes32 key = crypto::sha256(std::string("made up by the client"));
  // The device on first use, kept connected.
  auto device = connect_from(gateway, "127.0.0.61");
  ASSERT_TRUE(device->send(register_frame(kDevice, key)));
  ASSERT_TRUE(next_frame_of(*device, FrameType::RegisterAck));
  log::testing::Capture lines("ov_gateway", spdlog::level::info);

  // Its key registered again, three connections at a time: open, Register, close.
  constexpr auto kChurn = 2s;
  std::atomic<int> served{0};
  std::atomic<int> sent{0};
  const auto until = Clock::now() + kChurn;
  std::vector<std::thread> churners;
  for (int i = 0; i < 3; ++i) {
    churners.emplace_back([&] {
      while (Clock::now() < until) {
        auto clone = connect_from(gateway, "127.0.0.62");
        if (!clone->send(register_frame(kDevice, key))) continue;
        ++sent;
        auto ack = clone->read_frame(1000ms);
        if (ack && ack->frame_type == FrameType::RegisterAck && !ack->payload.empty() &&
            ack->payload[0] == 0) {
          ++served;
        }
      }
    });
  }
  int samples = 0;
  int listed = 0;
  auto watcher = connect_from(gateway, "127.0.0.63");
  while (Clock::now() < until) {
    ++samples;
    listed += lists_device(*watcher, kDevice) ? 1 : 0;
    std::this_thread::sleep_for(20ms);
  }
  for (std::thread& churner : churners) churner.join();

  // Served once per spacing (and once more at the edge), whatever was sent.
  EXPECT_GT(sent.load(), 20);
  EXPECT_GE(served.load(), 1);
  EXPECT_LE(served.load(), 2s / 400ms + 2) << sent.load() << " sent";
  // The device stayed listed throughout: a clone that closes hands the registration back.
  EXPECT_EQ(listed, samples);
  EXPECT_TRUE(eventually([&] { return lists_device(*watcher, kDevice); }));
  // Its rows and lines: the first registration's of the minute only, the rest summed up.
  EXPECT_EQ(audit_rows("action = 'register'"), 1u);
  EXPECT_EQ(audit_rows("action = 'offline'"), 0u);
  EXPECT_EQ(count_containing(lines, "已注册"), 0u);
  EXPECT_LE(count_containing(lines, "注册过频"), 2u) << "a line a period of the source";
  flush_failure_audit(gateway.state());
  EXPECT_EQ(raw_.value("SELECT detail FROM audit_events WHERE actor = 'device-515' AND "
                       "action = 'register' ORDER BY id DESC LIMIT 1"),
            fmt::format("另有 {} 次（已合并）", served.load()));
  EXPECT_TRUE(lines.contains(fmt::format("device-515 另有 {} 次 register", served.load())));
}

TEST_F(PrincipalWritesTest, AUsersSignInsKeepItsNewestTokensComeAtItsRateAndWriteALineAMinute) {
  ASSERT_TRUE(store_->add_user("carol", "carol-pass", "operator"));
  GatewayOptions setup = options(1, 60);
  setup.limits.tokens_per_user = 3;
  setup.limits.user.request_burst = 4;
  setup.limits.user.request_interval = 1h;
  GatewayUnderTest gateway(setup);
  log::testing::Capture lines("ov_gateway", spdlog::level::info);
  auto peer = gateway.connect();
  std::vector<Bytes32> tokens;
  std::vector<int> statuses;
  for (int i = 0; i < 7; ++i) {
    auto ack = sign_in(*peer, "carol", "carol-pass");
    ASSERT_TRUE(ack) << i;
    statuses.push_back(ack->status);
    if (ack->token) tokens.push_back(*ack->token);
  }
  // Its rate: the burst, then busy, with no token.
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0, 3, 3, 3}));
  ASSERT_EQ(tokens.size(), 4u);
  // At most its tokens stay, the newest; the oldest was revoked by the fourth.
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM tokens"), "3");
  EXPECT_FALSE(*store_->token_user(tokens[0]));
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(*store_->token_user(tokens[i])) << i;
  // A row and a line of its own a minute, the rest in the summary.
  EXPECT_EQ(audit_rows("action = 'login'"), 1u);
  EXPECT_EQ(count_containing(lines, "登录成功"), 1u);
  EXPECT_LE(count_containing(lines, "登录过于频繁"), 1u) << "a line a period of the user";
  flush_failure_audit(gateway.state());
  EXPECT_EQ(audit_rows("action = 'login' AND actor = 'carol' AND detail = '另有 3 次（已合并）'"),
            1u);
}

TEST_F(PrincipalWritesTest, ManyUsersWritesStayWithinTheTotalWithOneSummaryOfAll) {
  constexpr int kUsers = 5;
  for (int i = 0; i < kUsers; ++i) {
    ASSERT_TRUE(store_->add_user(fmt::format("user{}", i), "password", "operator"));
  }
  GatewayUnderTest gateway(options(5, 2));
  log::testing::Capture lines("ov_gateway", spdlog::level::info);
  for (int i = 0; i < kUsers; ++i) {
    auto peer = gateway.connect();
    auto ack = sign_in(*peer, fmt::format("user{}", i), "password");
    ASSERT_TRUE(ack && ack->status == 0) << i;
  }
  // Each within its own rows, together within the total.
  EXPECT_EQ(audit_rows("action = 'login'"), 2u);
  EXPECT_EQ(count_containing(lines, "登录成功"), 2u);
  flush_failure_audit(gateway.state());
  EXPECT_EQ(
      audit_rows("action = 'login' AND actor = '各用户与设备' AND detail = '另有 3 次（已合并）'"),
      1u);
  EXPECT_TRUE(lines.contains("各用户与设备 另有 3 次 login"));
}

TEST_F(PrincipalWritesTest, ABusyRefusalIsAnsweredWhileItsRowWaitsForTheStore) {
  GatewayOptions setup = options(1, 60);
  setup.timing.silence_limit = 1h;
  // After the host's registration the writer holds every later write until the stop.
  setup.timing.store_commit_spacing = 1h;
  setup.timing.last_seen_period = 1h;
  setup.limits.user.live_sessions = 0;  // every request is past its user's live sessions
  GatewayUnderTest gateway(setup);
  GatewayState& state = gateway.state();
  auto host = register_host(gateway, 7);
  ASSERT_EQ(state.store_writer->queued(), 0u);

  auto controller = gateway.connect();
  ASSERT_TRUE(controller->send(connect_req_frame(7, admin_token())));
  auto refused = next_frame_of(*controller, FrameType::ConnectAck, kWait);
  ASSERT_TRUE(refused) << "a refusal waited for its row";
  EXPECT_EQ(protocol::ConnectAck::decode(refused->payload)->status, 3);
  EXPECT_TRUE(eventually([&] { return state.store_writer->queued() == 1; }));
  // Its request holds nothing while the row waits.
  EXPECT_EQ(state.users.of(0)->open_requests(), 0u);

  gateway.stop();
  EXPECT_EQ(raw_.rows("SELECT actor, detail FROM audit_events WHERE action = 'conn_deny'"),
            (RawRows{{"bootstrap-admin", "device 7: BUSY（进行中的会话已达上限）"}}));
}

/// The statuses of the ConnectAcks that answer `count` requests for `device` with `token`,
/// sent one after another on `peer` (-1 for one that does not come).
std::vector<int> request_statuses(RawPeer& peer, std::uint32_t device, const Bytes32& token,
                                  int count) {
  std::vector<int> statuses;
  for (int i = 0; i < count; ++i) {
    if (!peer.send(connect_req_frame(device, token))) return statuses;
    auto ack = next_frame_of(peer, FrameType::ConnectAck, kSlowWait);
    statuses.push_back(ack ? protocol::ConnectAck::decode(ack->payload)->status : -1);
  }
  return statuses;
}

TEST_F(PrincipalWritesTest, BusyRefusalsGetTheirUsersConnDenyRowFoldedAsItsOtherRows) {
  add_full_control_users(*store_, {"dora", "erin"});
  GatewayOptions setup = options(1, 60);
  setup.timing.silence_limit = 1h;
  setup.limits.user.request_burst = 3;
  setup.limits.user.request_interval = 1h;
  setup.limits.user.live_sessions = 1;
  GatewayUnderTest gateway(setup);
  auto host = register_host(gateway, 7);

  // Past her rate on the connection she signed in on: each request is refused before its
  // token is looked up, her row under the name she signed in with.
  auto dora = gateway.connect();
  auto signed_in = sign_in(*dora, "dora", "dora-pass");
  ASSERT_TRUE(signed_in && signed_in->token);
  std::vector<int> expected(3, 2);
  expected.resize(12, 3);
  EXPECT_EQ(request_statuses(*dora, 9, *signed_in->token, 12), expected);
  // Past her live sessions: the one before still waits for its host.
  auto erin = gateway.connect();
  const Bytes32 erins = token_of(gateway, "erin");
  ASSERT_TRUE(erin->send(connect_req_frame(7, erins)));
  ASSERT_TRUE(next_frame_of(*host, FrameType::ConnectRelay));
  EXPECT_EQ(request_statuses(*erin, 7, erins, 1), std::vector<int>{3});

  // A refusal is answered before its row is written.
  const std::string rows =
      "SELECT actor, detail FROM audit_events WHERE action = 'conn_deny' ORDER BY id";
  const RawRows expected_rows = {{"dora", "device 9: BUSY（用户的请求过于频繁）"},
                                 {"erin", "device 7: BUSY（进行中的会话已达上限）"}};
  EXPECT_TRUE(eventually([&] { return raw_.rows(rows) == expected_rows; }, kSlowWait));
  EXPECT_EQ(raw_.rows(rows), expected_rows);
  flush_failure_audit(gateway.state());
  EXPECT_EQ(raw_.rows("SELECT actor, detail FROM audit_events WHERE action = 'conn_deny' AND "
                      "detail LIKE '%（已合并）'"),
            (RawRows{{"dora", "另有 8 次（已合并）"}}));
}

/// A gateway over a database of its own whose audit writes one row of each action a period
/// for each principal and each source, and one of each action from all of them.
struct OneRowEach {
  OneRowEach() {
    GatewayOptions options;
    options.store = store;
    options.timing.silence_limit = 1h;
    options.limits.principal_audit = {.rows = 1, .period = 1h};
    options.limits.principal_writes = {.per_period = 1, .period = 1h};
    options.limits.failure_audit.rows = 1;
    options.limits.failure_audit.period = 1h;
    options.limits.stranger_writes = {.per_period = 1, .period = 1h};
    gateway.emplace(options);
  }

  testsupport::ScratchDir dir;
  std::string db = (dir.path() / "gateway.db").string();
  std::shared_ptr<const Store> store = open_shared_store(db);
  RawDb raw{db};
  std::optional<GatewayUnderTest> gateway;
  /// What a case keeps open: hosts, controllers.
  std::vector<std::unique_ptr<RawPeer>> peers;
  Bytes32 token{};
};

/// The ConnectAck status that answers a request for device 7 with `token` on a new connection.
int connect_status(OneRowEach& bench, const Bytes32& token) {
  auto peer = bench.gateway->connect();
  const std::vector<int> statuses = request_statuses(*peer, 7, token, 1);
  return statuses.empty() ? -1 : statuses.front();
}

TEST(PrincipalRowGiveBackTest, ARowThatCouldNotBeWrittenDoesNotCountAgainstItsPrincipal) {
  struct Case {
    const char* what;
    const char* action;
    std::function<void(OneRowEach&)> setup;
    std::function<void(OneRowEach&)> event;
  };
  const Bytes32 first_use_key = crypto::sha256(std::string("made up on its first start"));
  const std::vector<Case> cases = {
      {"a sign-in with its token", "login",
       [](OneRowEach& bench) { add_full_control_users(*bench.store, {"carol"}); },
       [](OneRowEach& bench) {
         auto peer = bench.gateway->connect();
         auto ack = sign_in(*peer, "carol", "carol-pass");
         ASSERT_TRUE(ack && ack->status == 0);
       }},
      {"a first use with its device row, then the device known", "register", [](OneRowEach&) {},
       [&](OneRowEach& bench) {
         bench.peers.push_back(register_host(*bench.gateway, 31, first_use_key));
       }},
      {"a known device's registration", "register",
       [](OneRowEach& bench) {
         ASSERT_TRUE(bench.store->upsert_device(32, "host", Bytes32{}, host_key()));
       },
       [](OneRowEach& bench) { bench.peers.push_back(register_host(*bench.gateway, 32)); }},
      {"a session's start", "conn_req",
       [](OneRowEach& bench) {
         bench.peers.push_back(register_host(*bench.gateway, 7));
         bench.peers.push_back(bench.gateway->connect());
       },
       [](OneRowEach& bench) {
         // The host refuses: the request, and its row, were served all the same.
         EXPECT_EQ(request_session(*bench.peers[1], *bench.peers[0], 7, admin_token(), 1).status,
                   1);
       }},
      {"a request without the right", "conn_deny",
       [](OneRowEach& bench) {
         ASSERT_TRUE(bench.store->add_user("eve", "eve-pass", "operator"));
         bench.peers.push_back(register_host(*bench.gateway, 7));
         bench.token = token_of(*bench.gateway, "eve");
       },
       [](OneRowEach& bench) { EXPECT_EQ(connect_status(bench, bench.token), 1); }},
      {"a stranger's request", "conn_deny", [](OneRowEach&) {},
       [](OneRowEach& bench) { EXPECT_EQ(connect_status(bench, admin_token("guessed")), 1); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    OneRowEach bench;
    row.setup(bench);
    ASSERT_EQ(bench.raw.exec(fmt::format(
                  "CREATE TRIGGER full_disk BEFORE INSERT ON audit_events WHEN NEW.action = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                  row.action)),
              "");
    row.event(bench);
    ASSERT_EQ(bench.raw.exec("DROP TRIGGER full_disk"), "");
    row.event(bench);
    EXPECT_EQ(bench.raw.value(
                  fmt::format("SELECT COUNT(*) FROM audit_events WHERE action = '{}'", row.action)),
              "1")
        << "the next event has its own row";
  }
}

}  // namespace
}  // namespace ov::gateway
