/*
 * Tests the desktop's connect flow end to end. First it tests peer address parsing, credential
 * choice and error hints, then refusals made before any dial, a corrupt session store, and
 * cancelling an attempt that is still waiting for the host's answer. Fixtures point APPDATA at a
 * temp folder, so the session store lives there, and run connects on their own runtime. Host tests
 * add a real host on a private screen, and optionally a real gateway with a relay host. Cases
 * cover direct, gateway and auto connects, token reuse that replaces a session, and the
 * environment-driven self-test launch.
 */
#include "desktop/session/connect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "controller/connect/dial.h"
#include "controller/connect/session_link.h"
#include "controller/store/session_store.h"
#include "desktop/app/app_state.h"
#include "desktop/app/session_control.h"
#include "desktop/session/launch.h"
#include "gateway/server/gateway_server.h"
#include "gateway/store/store.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "tests/support/captured_screen.h"
#include "tests/support/eventually.h"
#include "tests/support/host_under_test.h"
#include "tests/support/raw_peer.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_dir.h"

namespace ov::desktop {
namespace {

using testing::RecordingAppHandle;
using testsupport::eventually;
using testsupport::HostSetup;
using testsupport::HostUnderTest;

// A bare IPv4 address gets port 43120 and spaces are trimmed. An unbracketed IPv6 text is all
// address, so "fe80::1:5000" keeps 5000 as its last group rather than reading it as a port.
TEST(ConnectAddressTest, PeerAddresses) {
  const std::pair<const char*, const char*> ok[] = {
      {"192.168.1.20", "192.168.1.20:43120"},   {" 192.168.1.20:5000 ", "192.168.1.20:5000"},
      {"[::1]:42117", "[::1]:42117"},           {"::1", "[::1]:43120"},
      {"fe80::1:5000", "[fe80::1:5000]:43120"},
  };
  for (const auto& [text, want] : ok) {
    auto address = parse_peer_addr(text);
    ASSERT_TRUE(address.has_value()) << text << ": " << address.error();
    EXPECT_EQ(controller::endpoint_text(*address), want) << text;
  }
  // Refused: a blank text, an empty port, a port above 65535 such as 70000, and host names, which
  // are not resolved.
  const std::pair<const char*, const char*> bad[] = {
      {"   ", "地址为空"},
      {"1.2.3.4:", "地址非法「1.2.3.4:」，请填 IP 或 IP:端口（默认端口 43120）"},
      {"1.2.3.4:70000", "地址非法「1.2.3.4:70000」，请填 IP 或 IP:端口（默认端口 43120）"},
      {"example.com", "地址非法「example.com」：invalid socket address syntax"},
  };
  for (const auto& [text, want] : bad) {
    auto address = parse_peer_addr(text);
    ASSERT_FALSE(address.has_value()) << text;
    EXPECT_EQ(address.error(), want) << text;
  }
}

// A non-empty access code wins. An empty or absent code falls back to the device's stored session
// token, written as hex text (64 characters for 32 bytes). A device with no stored token, 7 here,
// falls back to the password as a legacy credential.
TEST(ConnectAddressTest, CredentialChoiceAndErrorHint) {
  controller::SessionStore store;
  const Bytes32 token{};
  store.put(42, token, std::nullopt);
  using crypto::CredentialKind;
  EXPECT_EQ(choose_connect_credential("code", "pass", store, 42).kind, CredentialKind::Access);
  EXPECT_EQ(choose_connect_credential("", "pass", store, 42).kind, CredentialKind::Session);
  EXPECT_EQ(choose_connect_credential(std::nullopt, "pass", store, 42).text, std::string(64, '0'));
  const auto legacy = choose_connect_credential("", "pass", store, 7);
  EXPECT_EQ(legacy.kind, CredentialKind::Legacy);
  EXPECT_EQ(legacy.text, "pass");
  // The error text is the context chain, outer first; only a session credential adds the hint line
  // about a stale token.
  const Error error = Error("inner").context("outer");
  EXPECT_EQ(connect_error_text(legacy, error), "outer: inner");
  EXPECT_EQ(
      connect_error_text({"t", CredentialKind::Session}, error),
      "outer: "
      "inner\n提示：免密会话可能已失效（被控端重启或访问码已更换），请在凭证栏输入访问码重新验证");
}

/// A connect's surroundings: the state, a recording shell, sessions.json in a temp folder.
class ConnectFixture : public ::testing::Test {
 protected:
  // Blocks until connect_session finishes; on failure the error text is copied out when a place
  // for it is given.
  std::optional<Json> connect(ConnectRequest request, std::string* error = nullptr) {
    auto done = runtime_.block_on(connect_session(&app_, &state_, std::move(request), roads_));
    if (!done) {
      if (error) *error = done.error();
      return std::nullopt;
    }
    return *done;
  }
  // A pointer into the state's session, or nothing when no session is active.
  std::optional<ActiveSession*> session() {
    return state_.session ? std::optional(&*state_.session) : std::nullopt;
  }

  testsupport::TempDir appdata_;
  // Declared after appdata_ so the folder exists when the variable is set, and it is destroyed
  // first, so the variable is restored before the folder goes.
  testsupport::ScopedEnv appdata_env_{"APPDATA", appdata_.path().c_str()};
  // The screen of the tests with a real host: it goes after the runtime, whose tasks keep a
  // host's capture thread going until they are destroyed.
  std::optional<ov::testing::CapturedScreen> screen_;
  // The runtime goes first: its tasks use the handle and the state until they are destroyed.
  RecordingAppHandle app_;
  AppState state_;
  rt::Runtime runtime_{{.worker_threads = 4}};
  // Discovery finds nothing by default, so an auto connect skips the network search; a test can
  // swap this road before connecting.
  ConnectRoads roads_{.discover = [](std::string, std::uint64_t,
                                     std::uint16_t) -> asio::awaitable<discovery::DiscoveryResult> {
    co_return std::vector<discovery::DiscoveredDevice>{};
  }};
};

// Each request is refused before any dial. Path names are case-sensitive, direct needs a non-blank
// address and gateway needs a gateway text. Auto, with no address and nothing discovered, joins
// the discovery note and the direct failure into one message.
TEST_F(ConnectFixture, RefusalsBeforeAnyAttempt) {
  struct Case {
    ConnectRequest request;
    const char* error;
  };
  const Case cases[] = {
      {{.path = "Direct", .device = 42}, "未知路径：Direct"},
      {{.path = "direct", .device = 42}, "直连需要对方 IP（或 host:port）"},
      {{.path = "direct", .addr = "   ", .device = 42}, "地址为空"},
      {{.path = "gateway", .gateway = "", .device = 42}, "桥接需要 gateway 地址（host:port）"},
      {{.path = "auto", .device = 42},
       "局域网未发现设备 42（同网段需对方已开被控、密码正确、放行 UDP 43121）\n"
       "直连未成功。同路由请确认对方已开被控；不同路由请填写「对方 "
       "IP」。若需经服务器转发，请切换到「中继」模式。"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(connect(c.request, &error).has_value()) << c.error;
    EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(state_.session.has_value());
  // No status event means a refusal changes nothing the shell can see.
  EXPECT_TRUE(app_.payloads("gui://status").empty());
}

// The store lives at APPDATA/ov-controller/sessions.json; a parse failure there ends the connect
// with its own message.
TEST_F(ConnectFixture, AnUnreadableSessionStoreEndsTheConnect) {
  std::filesystem::create_directories(appdata_.path() / "ov-controller");
  std::ofstream(appdata_.path() / "ov-controller" / "sessions.json") << "{oops";
  std::string error;
  EXPECT_FALSE(connect({.path = "direct", .addr = "127.0.0.1", .device = 1}, &error));
  EXPECT_TRUE(error.starts_with("会话存储读取失败：sessions.json 解析失败")) << error;
}

TEST_F(ConnectFixture, TheUsersEndOfTheSessionEndsAnAttemptStillWaitingForTheHost) {
  // It takes the connection and never answers: the attempt would wait this long for the
  // host's first answer.
  const auto handshake_wait = controller::HandshakeTiming{}.answer_wait;
  // Accepts the connection but never writes, so the attempt stays in the handshake's wait for the
  // host's first answer.
  testsupport::RawListener silent;
  struct Row {
    const char* what;
    asio::awaitable<void> (*end)(AppHandle*, AppState*);
  };
  // Both a viewer disconnect and a full quit must cancel an attempt in progress.
  const Row rows[] = {{"disconnect", disconnect_viewer_session}, {"quit", shutdown_all}};
  for (const Row& row : rows) {
    // Recordings are cleared so each row checks only its own events.
    app_.clear();
    auto attempt =
        runtime_.spawn(connect_session(&app_, &state_,
                                       {.path = "direct",
                                        .addr = fmt::format("127.0.0.1:{}", silent.port()),
                                        .device = 42,
                                        .password = "ABCDEFGHJKMN"},
                                       roads_));
    // Waiting for the accept proves the attempt has dialled and is now waiting, before the end is
    // requested.
    const auto peer = silent.accept(std::chrono::seconds(20));
    ASSERT_TRUE(peer) << row.what << ": the attempt never dialled";
    const auto ended_at = std::chrono::steady_clock::now();
    runtime_.block_on(row.end(&app_, &state_));
    auto answer = runtime_.block_on(attempt.join());
    const auto waited = std::chrono::steady_clock::now() - ended_at;
    // The outer check is that the spawned task finished; the inner one is that connect_session
    // itself returned an error.
    ASSERT_TRUE(answer) << row.what;
    ASSERT_FALSE(answer->has_value()) << row.what;
    EXPECT_EQ(answer->error(), "连接已取消") << row.what;
    // The user is not kept for the rest of the handshake's wait.
    EXPECT_LT(waited, handshake_wait / 2)
        << row.what << ": answered after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // A cancelled attempt leaves no session and shows no viewer window.
    EXPECT_FALSE(state_.session.has_value()) << row.what;
    for (const auto& request : app_.window_requests()) {
      EXPECT_NE(request.window, "viewer") << row.what << ": " << request.what;
    }
  }
}

/// A real host on a private screen.
class HostConnectTest : public ConnectFixture {
 protected:
  void SetUp() override {
    screen_.emplace(640, 480);
    screen_->use();
  }
  // The session's receive task is aborted before the session is reset. The relay host goes before
  // the gateway's tasks are aborted.
  void TearDown() override {
    if (state_.session) state_.session->recv_task.abort();
    state_.session.reset();
    relay_host_.reset();
    if (gateway_) gateway_->tasks.abort_all();
  }
  /// The real gateway (with a store, so that a host's device key is taken on first use) and
  /// a relay-mode host registered with it; the gateway's address text.
  std::string start_relay() {
    // The gateway's store file sits in the same temp folder, so each test starts with no device
    // keys.
    auto opened = gateway::Store::open((appdata_.path() / "gateway.db").string());
    if (!opened) throw std::runtime_error(opened.error().chain());
    auto setup = gateway::gateway_setup(crypto::kDefaultTokenPass,
                                        std::make_shared<const gateway::Store>(std::move(*opened)));
    // Port 0 lets the system choose a free port, read back afterwards through local.port().
    auto running = gateway::start_gateway(
        runtime_.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
        std::move(setup));
    if (!running) throw std::runtime_error(running.error().chain());
    gateway_.emplace(std::move(*running));
    HostSetup host_setup;
    host_setup.relay = true;
    host_setup.gateway_port = gateway_->local.port();
    // No listener: the relay host can only be reached through the gateway.
    host_setup.listener = false;
    relay_host_.emplace(runtime_, host_setup);
    const auto device = relay_host_->device_id();
    // Polls for up to 20 s until the gateway can route to the device; the exception fails the test
    // if it cannot.
    if (!eventually([&] { return gateway_->state->devices.route(device).has_value(); },
                    std::chrono::seconds(20))) {
      throw std::runtime_error("the relay host did not register");
    }
    return fmt::format("127.0.0.1:{}", gateway_->local.port());
  }

  std::optional<gateway::RunningGateway> gateway_;
  std::optional<HostUnderTest> relay_host_;
};

// The default name is built from the device id, the default quality is 1 with its label, and the
// credential used is reported as "access".
TEST_F(HostConnectTest, DirectWithTheAccessCodeThenWithTheSavedTokenReplacingTheSession) {
  HostUnderTest host(runtime_);
  const std::string addr = fmt::format("127.0.0.1:{}", host.listen_port());
  auto first = connect(
      {.path = "direct", .addr = addr, .device = host.device_id(), .password = host.access_code()});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (Json{{"device", host.device_id()},
                          {"name", fmt::format("设备 {}", host.device_id())},
                          {"path", "P1 直连"},
                          {"session_id", (*first)["session_id"]},
                          {"credential", "access"},
                          {"quality", 1},
                          {"quality_label", "均衡"}}));
  ASSERT_TRUE(state_.session.has_value());
  // seq counts the connects in this state: 1 after the first and 2 after the second.
  EXPECT_EQ(state_.session->seq, 1u);
  const auto status = app_.payloads("gui://status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["connected"], true);
  EXPECT_EQ(status[0]["path"], "P1 直连");
  // last_target keeps the request's own address text and path name.
  ASSERT_TRUE(state_.last_target.has_value());
  EXPECT_EQ(state_.last_target->addr, addr);
  EXPECT_EQ(state_.last_target->path, "direct");
  const auto windows = app_.window_requests();
  EXPECT_TRUE(std::ranges::any_of(windows, [](const testing::WindowRequest& r) {
    return r.what == "show" && r.window == "viewer";
  }));

  // The host granted a session token; the next connect uses it without the code.
  auto store = controller::SessionStore::load(controller::default_sessions_path());
  ASSERT_TRUE(store.has_value());
  ASSERT_NE(store->find(host.device_id()), nullptr);

  // No password, so the saved token is used; the out-of-range quality 7 comes back as 1.
  auto second = connect({.path = "direct", .addr = addr, .device = host.device_id(), .quality = 7});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["credential"], "session");
  EXPECT_EQ((*second)["quality"], 1);
  EXPECT_NE((*second)["session_id"], (*first)["session_id"]);
  ASSERT_TRUE(state_.session.has_value());
  EXPECT_EQ(state_.session->seq, 2u);
  // The replaced session's task was aborted: it said nothing.
  EXPECT_TRUE(app_.payloads("gui://closed").empty());
  // One status event per connect, both connected; the replacement emits no disconnected status in
  // between.
  EXPECT_EQ(app_.payloads("gui://status").size(), 2u);
  for (const auto& s : app_.payloads("gui://status")) EXPECT_EQ(s["connected"], true);
  // The host sees the first session stop (StreamStop, then the link closes).
  const auto first_id = (*first)["session_id"].get<std::uint32_t>();
  // Polls until the host no longer holds the first session's key.
  EXPECT_TRUE(eventually([&] { return !host.state()->session_key(first_id).has_value(); }));
}

TEST_F(HostConnectTest, GatewayBridgeToARelayHost) {
  const std::string gateway = start_relay();
  std::string error;
  auto info = connect({.path = "gateway",
                       .gateway = gateway,
                       .device = relay_host_->device_id(),
                       .password = relay_host_->access_code()},
                      &error);
  ASSERT_TRUE(info.has_value()) << error;
  EXPECT_EQ((*info)["path"], "P2 网关桥接");
  EXPECT_EQ(state_.session->path, "P2 网关桥接");
}

TEST_F(HostConnectTest, AutoFindsTheHostByDiscoveryOnLoopback) {
  HostUnderTest host(runtime_);
  const std::uint16_t discovery_port = host.discovery_port();
  // Discovery is aimed only at the loopback address and the host's discovery port, so the search
  // needs no real network.
  roads_.discover = [discovery_port](std::string credential, std::uint64_t,
                                     std::uint16_t) -> asio::awaitable<discovery::DiscoveryResult> {
    std::vector<discovery::Ipv4Endpoint> loopback{{0x7F000001, discovery_port}};
    co_return co_await controller::discover_devices(std::move(credential), 500,
                                                    std::move(loopback));
  };
  // The direct attempt to port 1 fails, so success comes from the device found by discovery. The
  // result reports the direct road while last_target keeps "auto".
  auto info = connect({.path = "auto",
                       .addr = "127.0.0.1:1",  // nothing listens: the note leads the way
                       .device = host.device_id(),
                       .password = host.access_code()});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["path"], "P1 直连");
  EXPECT_EQ(state_.last_target->path, "auto");
}

/// Keeps `link` open until the runtime ends: a viewer still streaming when its test ends.
asio::awaitable<void> hold_until_the_runtime_ends([[maybe_unused]] controller::SessionLink link) {
  // The sleep outlasts any test, so the link stays open until the runtime's destruction cancels
  // this task.
  co_await rt::sleep_for(std::chrono::hours(24));
}

// A stream left running keeps its host's capture thread, which talks to the screen, until the
// runtime's end lets go of the host: the screen goes after that, and its end finds no capture
// thread left (captured_screen.h).
TEST_F(HostConnectTest, AStreamLeftRunningHasStoppedCapturingBeforeItsScreenGoes) {
  // Captures the host's log lines so the test can wait for capture to begin.
  log::testing::Capture log("ov_host");
  HostUnderTest host(runtime_);
  // Dials the host directly, without connect_session, so no session is put in the fixture's state.
  auto link = runtime_.block_on(
      controller::connect_direct(host.endpoint(), host.access_code(), host.device_id()));
  ASSERT_TRUE(link) << link.error().chain();
  ASSERT_TRUE(runtime_.block_on(
      controller::send_message(&*link, session::SessionMessage::StreamStart{30, 1})));
  ASSERT_TRUE(log.wait_for("共享捕获线程创建捕获器", std::chrono::seconds(20)));
  // The test ends with the stream running; the fixture's destruction order, the runtime before the
  // screen, is what gets exercised.
  runtime_.spawn(hold_until_the_runtime_ends(std::move(*link)));
}

/// The self-test launch to `device` over the road the variables name; the result line.
std::string run_self_test(rt::Runtime& runtime, RecordingAppHandle& app, AppState& state,
                          const std::string& display, const std::filesystem::path& out,
                          std::uint32_t device, const std::string& code,
                          std::optional<std::string> addr, std::optional<std::string> gateway) {
  // Sets only the self-test variables and clears the others, so the launch cannot pick up a path
  // or name from outside. Unset optionals unset their variables. It returns "no launch" or "no
  // exit" on failure; otherwise it returns the output file's first line plus the exit code.
  const std::string device_text = std::to_string(device);
  const auto or_unset = [](const std::optional<std::string>& v) {
    return v ? v->c_str() : nullptr;
  };
  testsupport::ScopedEnv smoke("OVALINK_GUI_SMOKE", "1");
  testsupport::ScopedEnv auto_connect("OVALINK_AUTO_CONNECT", nullptr);
  testsupport::ScopedEnv path("OVALINK_PATH", nullptr);
  testsupport::ScopedEnv name("OVALINK_NAME", nullptr);
  // The self-test writes its result line to this file.
  testsupport::ScopedEnv smoke_out("OVALINK_SMOKE_OUT", out.c_str());
  testsupport::ScopedEnv frames("OVALINK_SMOKE_FRAMES", "3");
  testsupport::ScopedEnv device_env("OVALINK_DEVICE", device_text.c_str());
  testsupport::ScopedEnv addr_env("OVALINK_ADDR", or_unset(addr));
  testsupport::ScopedEnv gateway_env("OVALINK_GATEWAY", or_unset(gateway));
  testsupport::ScopedEnv password("OVALINK_PASSWORD", code.c_str());
  auto target = auto_connect_from_env();
  if (!target) return "no launch";
  // The host sends pictures only when the screen changes.
  std::jthread painter([display](std::stop_token stop) {
    for (std::uint32_t i = 0; !stop.stop_requested(); ++i) {
      ov::testing::fill_root(display, 0, 0, 64, 64, (i % 2) ? 0xff0000 : 0x00ff00);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Runs the whole launch and waits for the app handle's exit request for up to 30 s.
  runtime.block_on(auto_connect_task(&app, &state, std::move(*target)));
  if (!app.wait_for_exit(std::chrono::seconds(30))) return "no exit";
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  // exit_code is read only after an exit was seen, so it is set here.
  return fmt::format("{} exit {}", line, *app.exit_code());
}

TEST_F(HostConnectTest, SelfTestLaunchWritesTheOkLineAtThePictureTargetAndExitsWithZero) {
  HostUnderTest host(runtime_);
  // The result must show 3 frames at the screen's 640×480 size and exit code 0.
  EXPECT_EQ(run_self_test(runtime_, app_, state_, screen_->display(),
                          appdata_.path() / "direct.txt", host.device_id(), host.access_code(),
                          fmt::format("127.0.0.1:{}", host.listen_port()), std::nullopt),
            "OK frames=3 size=640x480 exit 0");
  ASSERT_TRUE(state_.session.has_value());
  // A launched session is named "device-<id>", unlike the name reported by an interactive connect.
  EXPECT_EQ(state_.session->name, fmt::format("device-{}", host.device_id()));
  EXPECT_EQ(state_.session->path, "P1 直连");
}

TEST_F(HostConnectTest, SelfTestLaunchThroughTheGatewayToARelayHost) {
  const std::string gateway = start_relay();
  // Only the gateway is given; with no address the launch takes the gateway road.
  EXPECT_EQ(
      run_self_test(runtime_, app_, state_, screen_->display(), appdata_.path() / "relay.txt",
                    relay_host_->device_id(), relay_host_->access_code(), std::nullopt, gateway),
      "OK frames=3 size=640x480 exit 0");
  ASSERT_TRUE(state_.session.has_value());
  EXPECT_EQ(state_.session->path, "P2 网关桥接");
}

}  // namespace
}  // namespace ov::desktop
