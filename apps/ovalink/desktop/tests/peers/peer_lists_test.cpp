#include "desktop/peers/peer_lists.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "apps/gateway/tests/gateway_fixture.h"
#include "apps/ovalink/desktop/tests/peers/one_shot_server.h"
#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "controller/store/session_store.h"
#include "crypto/credential.h"
#include "desktop/app/app_state.h"
#include "runtime/runtime.h"
#include "tests/support/host_under_test.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_dir.h"

namespace ov::desktop {
namespace {

using namespace std::chrono_literals;

// The error for any discovery without a usable credential.
constexpr std::string_view kCredentialNeeded =
    "局域网发现需要填写「对方密码」（被控端 GUI 左侧的长久或临时密码）";

// A set of gateway options that differs from the defaults only in its pass phrase.
gateway::testing::GatewayOptions gateway_with_pass(std::string_view pass) {
  gateway::testing::GatewayOptions options;
  options.pass = std::string(pass);
  return options;
}

class PeerListsTest : public ::testing::Test {
 protected:
  CommandResult run(asio::awaitable<CommandResult> (*command)(CommandContext, Json),
                    Json args = Json::object()) {
    return runtime_.block_on(command(CommandContext{&app_, &state_, "main"}, std::move(args)));
  }

  /// Discovery towards 127.0.0.1 only (no broadcast in tests); counts the rounds.
  controller::DiscoverFn loopback_discovery() {
    return [this](std::string credential, std::uint64_t wait_ms, std::uint16_t port) {
      ++rounds_;
      std::vector<discovery::Ipv4Endpoint> targets{{0x7F000001, port}};
      return controller::discover_devices(std::move(credential), wait_ms, std::move(targets));
    };
  }
  CommandResult discover(Json args) {
    return runtime_.block_on(discover_with(loopback_discovery(), std::move(args)));
  }

  testing::RecordingAppHandle app_;
  AppState state_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  // Counts the discovery rounds started. Several tests require it to stay 0, to prove that the
  // checks come before any round.
  int rounds_ = 0;
};

// --- discover --------------------------------------------------------------------------

TEST_F(PeerListsTest, DiscoverFindsARealHostWithItsCode) {
  testsupport::HostUnderTest host(runtime_);
  // The credential is padded with spaces, which must be trimmed before it is used.
  auto found = discover({{"port", host.discovery_port()},
                         {"waitMs", 1500},
                         {"credential", "  " + host.access_code() + " "}});
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 1u) << found->dump();
  const auto& device = (*found)[0];
  // The exact JSON fixes both member order and values. The name is copied from the answer itself,
  // and addr uses the host's listen port, not its discovery port.
  EXPECT_EQ(device.dump(),
            fmt::format(R"({{"device_id":{},"name":{},"addr":"127.0.0.1:{}","source":"lan",)"
                        R"("online":true,"group":""}})",
                        host.device_id(), Json(device["name"]).dump(), host.listen_port()));
}

TEST_F(PeerListsTest, DiscoverWithAWrongCodeFindsNothing) {
  testsupport::HostUnderTest host(runtime_);
  // A code that no host accepts is not an error: the round finds nothing and answers an empty
  // array.
  auto found =
      discover({{"port", host.discovery_port()}, {"waitMs", 300}, {"credential", "ABCDEFGHJKMN"}});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, Json::array());
}

TEST_F(PeerListsTest, DiscoverWithoutACredentialSendsNothing) {
  // Null, empty, blank and an ideographic space all count as no credential.
  for (const Json& credential : {Json(nullptr), Json(""), Json("   "), Json("\u3000")}) {
    auto found = discover({{"port", 43121}, {"waitMs", 10}, {"credential", credential}});
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), kCredentialNeeded);
  }
  auto absent = discover({{"port", 43121}, {"waitMs", 10}});
  EXPECT_EQ(absent.error(), kCredentialNeeded);
  // None of these cases reach the discovery function.
  EXPECT_EQ(rounds_, 0);
}

TEST_F(PeerListsTest, DiscoverArgumentsAreCheckedFirst) {
  // The rows cover a missing, out-of-range, negative and wrongly typed port, a missing and a
  // negative waitMs, a non-string credential, and finally a missing credential.
  const Json rows[] = {
      Json{{"waitMs", 10}, {"credential", "x"}},
      Json{{"port", 65536}, {"waitMs", 10}, {"credential", "x"}},
      Json{{"port", -1}, {"waitMs", 10}, {"credential", "x"}},
      Json{{"port", "43121"}, {"waitMs", 10}, {"credential", "x"}},
      Json{{"port", 43121}, {"credential", "x"}},
      Json{{"port", 43121}, {"waitMs", -5}, {"credential", "x"}},
      Json{{"port", 43121}, {"waitMs", 10}, {"credential", 5}},
      Json{{"port", 43121}, {"waitMs", 10}},  // credential is checked after the arguments
  };
  for (const auto& args : rows) {
    auto found = discover(args);
    ASSERT_FALSE(found.has_value()) << args.dump();
    // The last row fails with the credential message rather than an argument error, so the prefix
    // check skips it.
    if (&args != &rows[std::size(rows) - 1]) {
      EXPECT_TRUE(found.error().starts_with("命令 discover 的参数 ")) << found.error();
    }
  }
  EXPECT_EQ(rounds_, 0);
}

TEST_F(PeerListsTest, AFailedRoundIsReported) {
  controller::DiscoverFn broken =
      [](std::string, std::uint64_t,
         std::uint16_t) -> asio::awaitable<controller::DiscoveryResult> {
    // The round's error is reported after a prefix, with its context and message joined by ": ".
    co_return std::unexpected(Error("无法绑定").context("UDP 套接字"));
  };
  auto found = runtime_.block_on(
      discover_with(broken, Json{{"port", 1}, {"waitMs", 1}, {"credential", "x"}}));
  EXPECT_EQ(found.error(), "发现失败：UDP 套接字: 无法绑定");
}

// --- list_gateway_devices --------------------------------------------------------------

TEST_F(PeerListsTest, GatewayDevicesFromARealGateway) {
  gateway::testing::GatewayUnderTest gateway;
  // Registers device 42 with a name. The gateway address text is padded and must still parse.
  auto host = gateway::testing::register_host(gateway, 42, gateway::testing::host_key(), "办公室");
  auto listed =
      run(list_gateway_devices_command, {{"gateway", fmt::format(" 127.0.0.1:{} ", gateway.port())},
                                         {"token", std::string(gateway::testing::kTestPass)}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u) << listed->dump();
  const auto& device = (*listed)[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : device.items()) keys.push_back(key);
  // Gateway devices carry the same members, in the same order, as LAN ones.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"device_id", "name", "addr", "source", "online", "group"}));
  EXPECT_EQ(device["device_id"], 42);
  EXPECT_EQ(device["name"], "办公室");
  EXPECT_EQ(device["source"], "gateway");
  EXPECT_EQ(device["online"], true);
  EXPECT_TRUE(device["addr"].is_string());
  EXPECT_TRUE(device["group"].is_string());

  // A credential the gateway refuses lists nothing.
  auto refused =
      run(list_gateway_devices_command,
          {{"gateway", fmt::format("127.0.0.1:{}", gateway.port())}, {"token", "wrong"}});
  // A refused token is not an error: the list is simply empty.
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(*refused, Json::array());
}

TEST_F(PeerListsTest, WithoutATokenTheDefaultPassPhraseIsSent) {
  gateway::testing::GatewayUnderTest gateway(gateway_with_pass(crypto::kDefaultTokenPass));
  auto host = gateway::testing::register_host(
      gateway, 7, gateway::testing::host_key(crypto::kDefaultTokenPass), "h");
  const auto address = fmt::format("127.0.0.1:{}", gateway.port());
  // No token, a null token and an empty token each send the default pass phrase, which this
  // gateway was started with.
  for (const Json& args :
       {Json{{"gateway", address}}, Json{{"gateway", address}, {"token", nullptr}},
        Json{{"gateway", address}, {"token", ""}}}) {
    auto listed = run(list_gateway_devices_command, args);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->size(), 1u) << args.dump();
  }
}

TEST_F(PeerListsTest, AHostAccessCodeIsNeverSentAsTheGatewayToken) {
  // A string in the access-code form, an absent one and an empty one all become the default pass
  // phrase. Anything else passes unchanged, including spaces and 64-character tokens.
  EXPECT_EQ(gateway_credential(std::string("ABCDEFGHJKMN")), crypto::kDefaultTokenPass);
  EXPECT_EQ(gateway_credential(std::nullopt), crypto::kDefaultTokenPass);
  EXPECT_EQ(gateway_credential(std::string("")), crypto::kDefaultTokenPass);
  EXPECT_EQ(gateway_credential(std::string(" pass ")), " pass ");  // not trimmed
  const std::string token(64, 'a');
  EXPECT_EQ(gateway_credential(token), token);

  // Against a gateway whose pass phrase has an access code's form, that code is not sent.
  gateway::testing::GatewayUnderTest gateway(gateway_with_pass("ABCDEFGHJKMN"));
  auto host =
      gateway::testing::register_host(gateway, 9, gateway::testing::host_key("ABCDEFGHJKMN"));
  // The gateway's pass phrase is exactly such a code, so the default is sent instead and nothing
  // is listed.
  auto listed =
      run(list_gateway_devices_command,
          {{"gateway", fmt::format("127.0.0.1:{}", gateway.port())}, {"token", "ABCDEFGHJKMN"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, Json::array());
}

TEST_F(PeerListsTest, GatewayAddressErrorsComeUnprefixed) {
  // Address errors come from the address parser unchanged, while a missing argument gets the
  // command-argument prefix.
  EXPECT_EQ(run(list_gateway_devices_command, {{"gateway", "  "}}).error(), "网关地址为空");
  EXPECT_EQ(run(list_gateway_devices_command, {{"gateway", "10.0.0.5"}}).error(),
            "网关地址非法：10.0.0.5");
  auto missing = run(list_gateway_devices_command, Json::object());
  EXPECT_TRUE(missing.error().starts_with("命令 list_gateway_devices 的参数 gateway"))
      << missing.error();
}

TEST_F(PeerListsTest, AnotherFrameThanDeviceListIsRefused) {
  // A RegisterAck frame (type 2) with a status byte.
  testing::OneShotServer server(Bytes{0x56, 0x4F, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00});
  auto listed =
      run(list_gateway_devices_command, {{"gateway", fmt::format("127.0.0.1:{}", server.port())}});
  ASSERT_FALSE(listed.has_value());
  // The error names the frame type that was expected and the one that was received.
  EXPECT_EQ(listed.error(), "设备列表失败：期望 DeviceList，收到 RegisterAck");
}

TEST_F(PeerListsTest, ASilentGatewayRunsOutAfterFiveSeconds) {
  // This server accepts the connection and never answers.
  testing::OneShotServer server(std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto listed =
      run(list_gateway_devices_command, {{"gateway", fmt::format("127.0.0.1:{}", server.port())}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "设备列表失败：网关未在 5 秒内应答");
  // 4900 ms, a little under five seconds, leaves room for timer rounding.
  EXPECT_GE(took, 4900ms);
}

TEST_F(PeerListsTest, AClosedPortFailsWithTheConnectError) {
  std::uint16_t port = 0;
  {
    // The server is destroyed at once, so its port no longer accepts connections.
    testing::OneShotServer gone(std::nullopt);
    port = gone.port();
  }
  auto listed = run(list_gateway_devices_command, {{"gateway", fmt::format("127.0.0.1:{}", port)}});
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().starts_with("设备列表失败：")) << listed.error();
}

// --- saved sessions ----------------------------------------------------------------------

class SavedSessionsTest : public PeerListsTest {
 protected:
  // This lies under APPDATA, which appdata_ points at dir_.
  std::filesystem::path path() const { return dir_.path() / "ov-controller" / "sessions.json"; }
  void save_entries(
      std::initializer_list<std::pair<std::uint32_t, std::optional<std::string>>> entries) {
    controller::SessionStore store(path());
    Bytes32 token{};
    for (const auto& [device, mac] : entries) {
      // The first token byte is the device number, so every entry's token differs. saved_at is a
      // fixed base plus the device number.
      token[0] = static_cast<std::uint8_t>(device);
      store.put_at(device, token, mac, 1700000000 + device);
    }
    // The store is written once, after all entries are in.
    ASSERT_TRUE(store.save());
  }
  std::string file_text() const {
    std::ifstream in(path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
};

TEST_F(SavedSessionsTest, ListWithoutAFileIsEmpty) {
  auto listed = run(list_sessions_command);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, Json::array());
}

TEST_F(SavedSessionsTest, ListInAscendingDeviceOrderWithoutTokens) {
  // Entries are inserted out of order, and the list must come sorted by device id.
  save_entries({{300, std::nullopt}, {7, "1A2B3C"}, {42, std::nullopt}});
  auto listed = run(list_sessions_command);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  // mac_short is null when none was stored, saved_at appears as text with a time offset, and
  // tokens never appear.
  EXPECT_EQ((*listed)[0].dump(),
            R"({"device_id":7,"mac_short":"1A2B3C","saved_at":"2023-11-15T06:13:27+08:00"})");
  EXPECT_EQ((*listed)[1]["device_id"], 42);
  EXPECT_TRUE((*listed)[1]["mac_short"].is_null());
  EXPECT_EQ((*listed)[2]["device_id"], 300);
  EXPECT_EQ(listed->dump().find("token"), std::string::npos);
}

TEST_F(SavedSessionsTest, ForgetRemovesOneEntryAndRewritesTheStore) {
  save_entries({{7, std::nullopt}, {42, std::nullopt}});
  // Forget answers null and rewrites the store without that device.
  auto forgotten = run(forget_session_command, {{"device", 7}});
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error();
  EXPECT_TRUE(forgotten->is_null());
  auto store = controller::SessionStore::load(path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->find(7), nullptr);
  EXPECT_NE(store->find(42), nullptr);

  // Rebuilds the file from the same bytes, after checking that a missing file loads as an empty
  // store.
  const auto before = file_text();
  std::filesystem::remove(path());
  ASSERT_TRUE(controller::SessionStore::load(path()));  // empty now
  std::ofstream(path()) << before;
  // An unknown device also answers null, and the file's bytes stay untouched.
  auto unknown = run(forget_session_command, {{"device", 99}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->is_null());
  EXPECT_EQ(file_text(), before);
}

TEST_F(SavedSessionsTest, ForgetWithoutAFileWritesAnEmptyStore) {
  // Even with nothing to remove, forget writes a store file when none exists.
  auto forgotten = run(forget_session_command, {{"device", 1}});
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error();
  EXPECT_TRUE(std::filesystem::exists(path()));
}

TEST_F(SavedSessionsTest, ABrokenStoreIsReportedAndKept) {
  std::filesystem::create_directories(path().parent_path());
  std::ofstream(path()) << "[1,2";
  for (auto command : {list_sessions_command, forget_session_command}) {
    // Both commands stop on the parse error, and the broken file is kept exactly as written.
    auto result = run(command, {{"device", 1}});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("会话存储读取失败：sessions.json 解析失败（"))
        << result.error();
  }
  EXPECT_EQ(file_text(), "[1,2");
}

TEST_F(SavedSessionsTest, ForgetNeedsADeviceNumber) {
  // The rows are a missing device, a string, a negative number, and 4294967296, one past the
  // largest unsigned 32-bit value.
  for (const Json& args : {Json::object(), Json{{"device", "7"}}, Json{{"device", -1}},
                           Json{{"device", 4294967296}}}) {
    auto result = run(forget_session_command, args);
    ASSERT_FALSE(result.has_value()) << args.dump();
    EXPECT_TRUE(result.error().starts_with("命令 forget_session 的参数 device")) << result.error();
  }
}

// --- last_target ---------------------------------------------------------------------------

TEST_F(PeerListsTest, LastTargetIsNullUntilAConnectStoredOne) {
  auto none = run(last_target_command);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());

  // Once a target is stored, its six fields come out in this order, and an absent fp becomes null.
  state_.last_target = LastTarget{"auto", "10.0.0.7:43120", "", 42, "设备 42", std::nullopt};
  auto stored = run(last_target_command);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->dump(), R"({"path":"auto","addr":"10.0.0.7:43120","gateway":"","device":42,)"
                            R"("name":"设备 42","fp":null})");
}

}  // namespace
}  // namespace ov::desktop
