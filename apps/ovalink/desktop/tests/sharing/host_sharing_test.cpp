#include "desktop/sharing/host_sharing.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "apps/ovalink/desktop/tests/support/call_command.h"
#include "apps/ovalink/desktop/tests/support/endless_task.h"
#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "controller/connect/dial.h"
#include "controller/connect/session_link.h"
#include "desktop/app/app_state.h"
#include "desktop/app/dispatcher.h"
#include "host/run/embed.h"
#include "identity/host_identity.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "session/session_message.h"
#include "tests/support/captured_screen.h"
#include "tests/support/eventually.h"
#include "tests/support/ports.h"
#include "tests/support/read_only_mount.h"
#include "tests/support/scoped_state.h"
#include "tests/support/x_input_probe.h"

namespace ov::desktop {
namespace {

using namespace std::chrono_literals;
using session::InputEvent;
using session::SessionMessage;
using testsupport::eventually;

// The access code saved in host.json and dialled by connect().
constexpr std::string_view kCode = "SHARECODE234";
constexpr std::uint32_t kScreenW = 640;
constexpr std::uint32_t kScreenH = 480;
// Bounds each answer wait, each echo round and the wait for Bye after a stop.
constexpr auto kWait = 10s;

/// A machine of its own for each test: ProgramData and the service registry in a scratch
/// folder, host.json with a known code, the embedded host on free loopback ports.
class SharingTest : public ::testing::Test {
 protected:
  SharingTest() {
    // Members are initialized before this body runs, so the ProgramData redirect is already in
    // place when the identity is saved.
    identity_ = identity::HostIdentity::generate(4242, std::string(kCode)).identity;
    EXPECT_TRUE(identity_.save(identity::default_identity_path()));
  }
  // Stopping here ends the host's tasks before the runtime and the screen, which are destroyed
  // after this body; the answer is discarded because there may be nothing to stop.
  ~SharingTest() override { (void)call(stop_local_host); }

  using Command = asio::awaitable<CommandResult> (*)(CommandContext, Json);

  CommandResult call(Command command, Json args = Json::object()) {
    return runtime_.block_on(command(context(), std::move(args)));
  }
  CommandResult start(Json args) {
    // Goes through start_local_host_with so the host listens on this test's ports rather than the
    // defaults.
    return runtime_.block_on(start_local_host_with(context(), std::move(args), make_config()));
  }
  CommandContext context() { return CommandContext{&app_, &state_, "main"}; }

  /// The application's configuration, moved to this test's ports.
  EmbeddedConfigMaker make_config() {
    // The ports are captured by value so the maker can outlive this call; an error from
    // embedded_host_config is passed on unchanged, as the broken-identity test needs.
    return [listen = listen_port_, discovery = discovery_port_](
               std::optional<host::SocketAddress> gateway, host::SharedFlag flag) {
      auto config = host::embedded_host_config(gateway, std::move(flag));
      if (config) {
        config->listen_port = listen;
        config->discovery_port = discovery;
      }
      return config;
    };
  }

  /// A controller's session with the embedded host, dialled until the listener answers.
  std::optional<controller::SessionLink> connect() {
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), listen_port_);
    std::optional<controller::SessionLink> link;
    // Retried because the listener may not answer yet right after a start; the result of
    // eventually is dropped, and an empty optional tells the caller the dial never worked.
    eventually([&] {
      auto dialled = runtime_.block_on(controller::connect_direct(
          at, std::string(kCode), identity_.device_id, {.answer_wait = kWait}));
      if (dialled) link.emplace(std::move(*dialled));
      return link.has_value();
    });
    return link;
  }
  bool send(controller::SessionLink& link, InputEvent event) {
    // True once the message is sent, not once the host has handled it; echoed() covers that.
    return runtime_.block_on(controller::send_message(&link, SessionMessage::Input{event}))
        .has_value();
  }
  /// One echo round: everything sent before has been handled by the host.
  bool echoed(controller::SessionLink& link) {
    return runtime_.block_on(controller::wait_echo(&link, "round", kWait)).has_value();
  }
  /// The log lines sent to the pages.
  std::vector<std::string> gui_lines() {
    std::vector<std::string> out;
    for (const auto& payload : app_.payloads("gui://log")) {
      // A payload without "msg" adds an empty line.
      out.push_back(payload.value("msg", std::string()));
    }
    return out;
  }
  bool logged(std::string_view line) {
    const auto lines = gui_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void mark_service(std::string_view state) {
    // The host sharing code finds the service's state in services/ov-host/state under
    // OV_SERVICE_ROOT; the tests write "4" for a running service and "1" for a stopped one.
    const auto folder = services_ / "ov-host";
    std::filesystem::create_directories(folder);
    testsupport::write_text(folder / "state", state);
  }

  testsupport::ScratchDir dir_;
  testsupport::ScopedEnv program_data_{"ProgramData", dir_.path().c_str()};
  // Declared after dir_ because it is built from dir_'s path, and before service_root_, which
  // takes its c_str.
  std::filesystem::path services_ = dir_.path() / "services";
  testsupport::ScopedEnv service_root_{"OV_SERVICE_ROOT", services_.c_str()};
  identity::HostIdentity identity_;
  std::uint16_t listen_port_ = testsupport::free_tcp_port();
  std::uint16_t discovery_port_ = testsupport::free_udp_port();
  // The screen of a test whose host captures it and injects into it: it goes after the host,
  // which the destructor stops (also when the test ended early), and after the runtime.
  std::optional<ov::testing::CapturedScreen> screen_;
  // Declared after screen_, so the runtime and its tasks are destroyed before the screen they
  // inject into.
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 4}};
  testing::RecordingAppHandle app_;
  AppState state_;
};

// Builds the expected answer with HostStatus::to_json itself, so comparisons follow the commands'
// own JSON shape.
Json status_json(std::string mode, bool running, bool allow, std::string detail) {
  return HostStatus{std::move(mode), running, allow, std::move(detail)}.to_json();
}

TEST_F(SharingTest, AControllerConnectsInputFollowsTheControlModeAndStopEndsTheSession) {
  // The screen exists before the host starts, so the host captures and injects into it.
  screen_.emplace(kScreenW, kScreenH);
  screen_->use();
  // A null gateway asks for the direct route.
  const auto started = start(Json{{"gateway", nullptr}, {"allowControl", true}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, status_json("embedded", true, true,
                                  "本程序内已开启被控 · 直连（不检查网关） · 可被操作。"
                                  "锁屏画面需要开机服务"));
  EXPECT_TRUE(logged("开启本机被控：直连（不检查网关） mode=可被操作"));

  auto link = connect();
  ASSERT_TRUE(link) << "the controller could not log in";
  testsupport::XInputProbe probe(screen_->display());
  ASSERT_TRUE(send(*link, InputEvent::Move{0, 0}));
  EXPECT_TRUE(eventually([&] { return probe.pointer() == std::pair(0, 0); }));

  // Picture only: the host drops input from the next message on, without a restart.
  const auto view_only = call(set_host_control_mode, Json{{"allowControl", false}});
  ASSERT_TRUE(view_only) << view_only.error();
  EXPECT_EQ(*view_only, status_json("embedded", true, false,
                                    "本程序内已开启被控 · 直连（不检查网关） · 只转画面。"
                                    "锁屏画面需要开机服务"));
  EXPECT_TRUE(logged("被控模式切换为：只转画面"));
  // Full-scale coordinates would put the pointer in the far corner, as the move after the
  // re-enable shows.
  ASSERT_TRUE(send(*link, InputEvent::Move{65535, 65535}));
  ASSERT_TRUE(send(*link, InputEvent::Button{1, true}));
  // The echo proves the move and the button were handled, so the unchanged pointer and the absent
  // press come from the view-only mode, not from delay.
  ASSERT_TRUE(echoed(*link));
  EXPECT_EQ(probe.pointer(), std::pair(0, 0));
  EXPECT_FALSE(probe.next(200ms).has_value());

  // The new mode applies on the same session; no reconnect follows.
  ASSERT_TRUE(call(set_host_control_mode, Json{{"allowControl", true}}));
  ASSERT_TRUE(send(*link, InputEvent::Move{65535, 65535}));
  // 65535 in each axis maps to the last pixel: 639 by 479 on this 640 by 480 screen.
  EXPECT_TRUE(eventually(
      [&] { return probe.pointer() == std::pair(int{kScreenW} - 1, int{kScreenH} - 1); }));

  // Stop: the session ends with the host, and nobody logs in any more.
  const auto stopped = call(stop_local_host);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, status_json("off", false, true, "被控未开启（下次开启将按「可被操作」）"));
  std::optional<std::string> bye;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Reads until Bye, a closed link or the deadline; an empty inner result means nothing arrived
  // within one second, and the loop tries again.
  while (!bye && std::chrono::steady_clock::now() < deadline) {
    auto got = runtime_.block_on(controller::recv_message(&*link, 1s));
    if (!got) break;  // the link closed
    if (*got) {
      if (const auto* b = std::get_if<SessionMessage::Bye>(&(*got)->value)) bye = b->reason;
    }
  }
  EXPECT_EQ(bye, "主机退出");
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), listen_port_);
  // Nothing listens after the stop, so a fresh dial fails.
  EXPECT_FALSE(
      runtime_.block_on(controller::connect_direct(at, std::string(kCode), identity_.device_id)));
}

TEST_F(SharingTest, ASecondStartWithTheSameGatewayKeepsTheHostAndTakesTheControlMode) {
  // A gateway of blanks counts as direct, so the second start with null asks for the same route.
  ASSERT_TRUE(start(Json{{"gateway", "   "}, {"allowControl", true}}));
  auto link = connect();
  ASSERT_TRUE(link);
  const auto again = start(Json{{"gateway", nullptr}, {"allowControl", false}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, status_json("embedded", true, false,
                                "内嵌被控已在运行 · 直连（不检查网关） · 只转画面"));
  // The shared flag is changed in place, without a new host.
  EXPECT_FALSE(state_.allow_control->load());
  // A restarted host would have dropped this session, so an answered echo on the old link shows
  // the host kept running.
  EXPECT_TRUE(echoed(*link)) << "the host was restarted";
}

TEST_F(SharingTest, AGatewayOfBlanksOnlyMeansDirectModeWhateverTheBlanks) {
  // ASCII blanks, the ideographic space, and a mix with the no-break and em spaces.
  for (const std::string blank : {"  \t ", "\u3000", "\u00a0\u3000\u2003\n"}) {
    // Clearing the handle's payloads makes logged() look only at this round's lines; each round
    // stops the host so the next starts anew.
    app_.clear();
    const auto started = start(Json{{"gateway", blank}, {"allowControl", true}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, status_json("embedded", true, true,
                                    "本程序内已开启被控 · 直连（不检查网关） · 可被操作。"
                                    "锁屏画面需要开机服务"));
    EXPECT_TRUE(logged("开启本机被控：直连（不检查网关） mode=可被操作"))
        << ::testing::PrintToString(gui_lines());
    ASSERT_TRUE(call(stop_local_host));
  }
}

TEST_F(SharingTest, RelayModeWithTheGatewayDownFailsAndLeavesTheRunningHost) {
  ASSERT_TRUE(start(Json{{"gateway", nullptr}, {"allowControl", true}}));
  // A free port with no listener plays a gateway that is down.
  const std::uint16_t down = testsupport::free_tcp_port();
  // The blanks around the address are trimmed before it appears in the error.
  const auto relay =
      start(Json{{"gateway", " 127.0.0.1:" + std::to_string(down) + " "}, {"allowControl", true}});
  ASSERT_FALSE(relay);
  const std::string prefix = "网关 127.0.0.1:" + std::to_string(down) + " 不可达：";
  EXPECT_TRUE(relay.error().starts_with(prefix)) << relay.error();
  EXPECT_TRUE(relay.error().ends_with("。中继模式需要网关已启动，本次未切换。")) << relay.error();
  EXPECT_TRUE(logged(relay.error()));
  const auto status = call(local_host_status);
  ASSERT_TRUE(status);
  // The failed relay start leaves the direct host in its slot, still accepting controllers.
  EXPECT_EQ((*status)["mode"], "embedded");
  EXPECT_TRUE(connect().has_value());
}

TEST_F(SharingTest, ADirectHostWhosePortIsTakenFailsTheStartWithTheReason) {
  // Held in an optional so the port can be freed halfway through the test.
  std::optional<testsupport::HeldTcpPort> holder(std::in_place, listen_port_);
  const auto started = start(Json{{"gateway", nullptr}, {"allowControl", true}});
  ASSERT_FALSE(started);
  // Said as the user needs it: no gateway clause (none was asked for), another host's hint.
  EXPECT_EQ(started.error(), "开启被控失败：直连模式下被控端无法被连接: TCP " +
                                 std::to_string(listen_port_) +
                                 " 已被占用：可能已有另一个被控端（或其他程序）在运行");
  EXPECT_TRUE(logged(started.error()));
  // Waited for, since the stopped line may reach the log after the start has answered.
  EXPECT_TRUE(eventually([&] { return logged("内嵌被控已停止"); }));
  EXPECT_EQ(call(local_host_status),
            status_json("off", false, true, "被控未开启（下次开启将按「可被操作」）"));

  // Once the port is free again the next start works.
  holder.reset();
  const auto again = start(Json{{"gateway", nullptr}, {"allowControl", true}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["mode"], "embedded");
  EXPECT_TRUE(connect().has_value());
}

TEST_F(SharingTest, TheRunningServiceTakesPrecedence) {
  // With the service running, a start makes no embedded host and answers with the service's
  // status.
  mark_service("4");
  const auto started = start(Json{{"gateway", nullptr}, {"allowControl", false}});
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, status_json("service", true, false,
                                  "开机服务已在运行，由它负责被控。锁屏时观看窗口会显示登录界面"));
  EXPECT_FALSE(state_.embedded_host.has_value()) << "no embedded host while the service runs";
  const auto status = call(local_host_status);
  ASSERT_TRUE(status);
  EXPECT_EQ(
      *status,
      status_json("service", true, false,
                  "开机服务正在运行（当前偏好：只转画面）。锁屏和屏保时观看窗口显示登录界面"));
  // The status turns to off, and the stored preference from the earlier start stays view-only.
  mark_service("1");  // stopped
  EXPECT_EQ(call(local_host_status),
            status_json("off", false, false, "被控未开启（下次开启将按「只转画面」）"));
}

TEST_F(SharingTest, ABrokenIdentityFailsTheStartWithItsCause) {
  // 64 characters that are not hex: preparing the host configuration fails on them, so no host
  // starts.
  identity_.device_token = std::string(64, 'x');
  ASSERT_TRUE(identity_.save(identity::default_identity_path()));
  const auto started = start(Json{{"gateway", nullptr}, {"allowControl", true}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "准备被控配置失败：非法 hex 字符");
  EXPECT_TRUE(logged(started.error()));
  EXPECT_EQ(call(local_host_status),
            status_json("off", false, true, "被控未开启（下次开启将按「可被操作」）"));
}

// Stopping sharing and starting it again at once: the stop answers once the stopped host
// has closed, so the next host finds its ports free, and a controller gets in again.
TEST_F(SharingTest, StoppingAndStartingAgainAtOnceFindsThePortsFree) {
  // Three rounds show each stop frees the ports for the start that follows at once.
  for (int round = 0; round < 3; ++round) {
    const auto started = start(Json{{"gateway", nullptr}, {"allowControl", true}});
    ASSERT_TRUE(started) << "round " << round << ": " << started.error();
    EXPECT_EQ((*started)["mode"], "embedded") << round;
    auto link = connect();
    ASSERT_TRUE(link) << "round " << round;
    ASSERT_TRUE(echoed(*link)) << round;
    const auto stopped = call(stop_local_host);
    ASSERT_TRUE(stopped) << round;
    EXPECT_EQ((*stopped)["mode"], "off") << round;
  }
}

/// A host in the slot that stands for one whose close takes its time: it stops at once when
/// aborted and closes when the test says so.
struct ClosingHost {
  // Shared so the spawned task and the test see the same flag; the task sets it when aborted.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  // The receiver goes into the slot and tells the sharing code the host has closed; the test keeps
  // the sender to release it.
  rt::OneShot<void> closed = rt::oneshot();
};

void put_in_slot(AppState& state, rt::Runtime& runtime, ClosingHost& host,
                 std::optional<std::string> gateway) {
  // The gateway is what the slot reports as the running host's route: none for direct, an address
  // for relay.
  state.embedded_host = EmbeddedHost{runtime.spawn(testing::wait_forever(host.stopped)),
                                     std::move(gateway), std::move(host.closed.receiver)};
}

TEST_F(SharingTest, StopAnswersOnceTheStoppedHostHasClosed) {
  ClosingHost host;
  put_in_slot(state_, runtime_, host, std::nullopt);
  // Spawned rather than run with block_on, so the test can watch it wait.
  auto stop = runtime_.spawn(stop_local_host(context(), Json::object()));
  ASSERT_TRUE(eventually([&] { return host.stopped->load(); }));
  // Still unfinished 600 ms after the abort, while the close is held back.
  EXPECT_FALSE(eventually([&] { return stop.is_finished(); }, 600ms))
      << "answered before the host closed";
  (void)host.closed.sender.send();
  const auto answer = runtime_.block_on(stop.join());
  // The outer layer is the joined task, the inner one the command's own result.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, status_json("off", false, true, "被控未开启（下次开启将按「可被操作」）"));
}

TEST_F(SharingTest, AReplacedHostHasClosedBeforeItsSuccessorIsMade) {
  ClosingHost host;
  put_in_slot(state_, runtime_, host, "127.0.0.1:1");  // a relay host: a direct start replaces it
  auto made = std::make_shared<std::atomic<bool>>(false);
  // Wraps the test's maker only to record when a configuration for the successor is made.
  EmbeddedConfigMaker maker = [made, inner = make_config()](auto gateway, auto flag) {
    made->store(true);
    return inner(std::move(gateway), std::move(flag));
  };
  auto started = runtime_.spawn(start_local_host_with(
      context(), Json{{"gateway", nullptr}, {"allowControl", true}}, std::move(maker)));
  ASSERT_TRUE(eventually([&] { return host.stopped->load(); }));
  // No successor configuration is made while the replaced host is still closing.
  EXPECT_FALSE(eventually([&] { return made->load(); }, 600ms))
      << "the new host was made while the old one was still closing";
  (void)host.closed.sender.send();
  const auto answer = runtime_.block_on(started.join());
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "aborted");
  EXPECT_EQ((**answer)["mode"], "embedded");
  EXPECT_TRUE(connect().has_value());
}

// A one-shot code is spent only where host.json records it: with the identity's folder on a
// read-only mount the application's host refuses it, and again once sharing was stopped and
// started; host.json keeps the code.
TEST_F(SharingTest, AOneShotCodeWhoseReplacementCannotBeSavedOpensNothingAcrossARestart) {
  // Outside private mounts the test hands itself over to rerun_in_private_mounts and returns.
  if (!testsupport::in_private_mounts()) return testsupport::rerun_in_private_mounts();
  const std::string temp = "SHARETEMP234";
  // The identity on file carries a one-shot temporary code beside the usual one.
  const auto on_file = identity_.with_temp_code(temp, 7200, /*one_shot=*/true).identity;
  const auto path = identity::default_identity_path();
  ASSERT_TRUE(on_file.save(path));
  // host.json's folder is made read-only, so the host cannot record that the one-shot code was
  // spent.
  auto frozen = testsupport::ReadOnlyMount::make(path.parent_path());
  ASSERT_TRUE(frozen) << frozen.error();
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), listen_port_);
  // Run twice: once after the first start and once after a stop and a new start.
  for (int run = 0; run < 2; ++run) {
    const auto started = start(Json{{"gateway", nullptr}, {"allowControl", true}});
    ASSERT_TRUE(started) << "run " << run << ": " << started.error();
    auto refused = runtime_.block_on(
        controller::connect_direct(at, temp, identity_.device_id, {.answer_wait = kWait}));
    // Each dial with the one-shot code must fail, since its use could not be recorded.
    EXPECT_FALSE(refused) << "run " << run << ": a session opened on a code host.json still names";
    ASSERT_TRUE(call(stop_local_host)) << run;
  }
  // Both layers must hold: the file was read and it held an identity, now compared with what was
  // saved.
  auto kept = identity::HostIdentity::load(path);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, on_file);
}

TEST_F(SharingTest, ArgumentsAreChecked) {
  struct Row {
    Json args;
    std::string error;
  };
  // A null counts as missing, and the string "true" is refused rather than read as a boolean.
  const Row rows[] = {
      {Json::object(), "命令 set_host_control_mode 的参数 allowControl 缺失"},
      {Json{{"allowControl", nullptr}}, "命令 set_host_control_mode 的参数 allowControl 缺失"},
      {Json{{"allowControl", "true"}}, "命令 set_host_control_mode 的参数 allowControl 应为布尔值"},
  };
  for (const Row& row : rows) {
    const auto answer = call(set_host_control_mode, row.args);
    ASSERT_FALSE(answer) << row.args.dump();
    EXPECT_EQ(answer.error(), row.error);
  }
  // Each row failed, so the flag keeps its starting value of true.
  EXPECT_TRUE(state_.allow_control->load()) << "a refused call changes nothing";
  const auto stopped = call(stop_local_host);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, status_json("off", false, true, "被控未开启（下次开启将按「可被操作」）"));
}

TEST_F(SharingTest, TheCommandsAreReachedByTheirNames) {
  // The commands are reached through the table by name, as the pages call them.
  CommandTable table(app_, state_, runtime_);
  register_sharing_commands(table);
  struct Row {
    std::string name;
    Json args;
    bool allow;
  };
  // Nothing was started, so each answer reports off; the first row turns control off, and the
  // later rows report that preference.
  const Row rows[] = {
      {"set_host_control_mode", Json{{"allowControl", false}}, false},
      {"local_host_status", Json::object(), false},
      {"stop_local_host", Json::object(), false},
  };
  for (const Row& row : rows) {
    const auto got = testing::call_command(table, row.name, row.args);
    ASSERT_TRUE(got) << row.name << ": " << got.error();
    EXPECT_EQ((*got)["mode"], "off") << row.name;
    EXPECT_EQ((*got)["allow_control"], row.allow) << row.name;
  }
}

}  // namespace
}  // namespace ov::desktop
