// The real `ovalink` main window driven with the pointer as a user drives it: the identity
// panel against host.json, the long-lived code's reset, the host the program shares this
// screen with (a real controller connects, watches and steers it, and the control switch
// stops and restores its input), and relay mode against a real gateway.
//
// Each test runs in a network namespace of its own: the shared host listens on its fixed
// ports, which another program on this machine may hold, and its discovery answers there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "apps/ovalink/desktop/tests/support/app_under_test.h"
#include "controller/connect/dial.h"
#include "controller/connect/session_link.h"
#include "identity/host_identity.h"
#include "runtime/runtime.h"
#include "session/session_message.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/ports.h"
#include "tests/support/x_input_probe.h"

namespace ov::desktop::app_main_window_test {

using namespace std::chrono_literals;
using testing::XWindows;
using testsupport::Child;
using testsupport::eventually;

constexpr auto kStartLimit = testing::kAppStartLimit;
/// The shared host's fixed direct port.
constexpr std::uint16_t kSharedHostPort = 43120;
/// The pages' built-in relay gateway; the relay test points its name at loopback.
constexpr const char* kBuiltInRelayHost = "relay.vantorra.net";
constexpr std::uint16_t kBuiltInRelayPort = 42117;
constexpr const char* kGatewayPass = "main-window-pass";
constexpr const char* kMain = "main";

// What the tests press on the main page.
constexpr const char* kHostTab = "#page-nav button[data-page='host']";
constexpr const char* kModeTab = "#page-nav button[data-page='mode']";
constexpr const char* kViewOnlyButton = "#host-mode-view";
constexpr const char* kControlButton = "#host-mode-control";
constexpr const char* kRelayButton = "#mode-relay";
constexpr const char* kSaveButton = "#btn-settings-save";
constexpr const char* kResetPermButton = "#btn-reset-perm";
constexpr const char* kWindowTab = "#page-nav button[data-page='window']";
constexpr const char* kCloseQuitOption = "#opt-close-quit";
constexpr const char* kMessageBar = "#message";
constexpr const char* kHostChip = "#host-status-chip";
/// The application's own confirm box, which the page's confirm() opens over the main window,
/// and its two answers.
constexpr const char* kConfirmBox = "confirm";
constexpr const char* kConfirmOk = "确定";
constexpr const char* kConfirmCancel = "取消";

/// A value of the identity panel: where the page shows it and the "复制" that copies it.
struct PanelValue {
  const char* shown;
  const char* copy;
};
constexpr PanelValue kDeviceId{"#local-display-id", "#btn-copy-id"};
constexpr PanelValue kPermCode{"#local-access-code", "#btn-copy-perm"};
constexpr PanelValue kTempCode{"#local-temp-code", "#btn-copy-temp"};

/// This thread (and what it starts) in a network namespace of its own with loopback up;
/// the test's thread returns to the one it came from when this ends.
class PrivateNetwork {
 public:
  /// None when the machine allows no namespace (`why` says what failed).
  static std::unique_ptr<PrivateNetwork> enter(std::string& why) {
    const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0) {
      why = std::string("open own namespace: ") + std::strerror(errno);
      return nullptr;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      ::close(original);
      return nullptr;
    }
    std::unique_ptr<PrivateNetwork> network(new PrivateNetwork(original));
    if (!loopback_up(why)) return nullptr;
    return network;
  }
  ~PrivateNetwork() {
    if (::setns(original_, CLONE_NEWNET) != 0) std::abort();  // later tests would run in here
    ::close(original_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

 private:
  explicit PrivateNetwork(int original) : original_(original) {}

  static bool loopback_up(std::string& why) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
    if (!up) why = std::string("loopback up: ") + std::strerror(errno);
    if (s >= 0) ::close(s);
    return up;
  }

  int original_;
};

/// The text another X client gets when it pastes from the clipboard; none when nobody
/// owns it or no text came in time.
std::optional<std::string> clipboard_text(const std::string& display) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(
      xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  if (xcb_connection_has_error(c.get()) != 0) return std::nullopt;
  auto atom = [&](const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            c.get(),
            xcb_intern_atom(c.get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  };
  const xcb_atom_t clipboard = atom("CLIPBOARD");
  const xcb_atom_t utf8 = atom("UTF8_STRING");
  const xcb_atom_t into = atom("OV_PASTED");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  const xcb_window_t window = xcb_generate_id(c.get());
  xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_convert_selection(c.get(), window, clipboard, utf8, into, XCB_CURRENT_TIME);
  xcb_flush(c.get());

  const auto until = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c.get())) {
      const bool notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      const bool refused =
          notified &&
          reinterpret_cast<xcb_selection_notify_event_t*>(event)->property == XCB_ATOM_NONE;
      std::free(event);
      if (refused) return std::nullopt;
      if (!notified) continue;
      std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> prop(
          xcb_get_property_reply(
              c.get(),
              xcb_get_property(c.get(), 1, window, into, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
              nullptr),
          &std::free);
      if (!prop) return std::nullopt;
      return std::string(static_cast<const char*>(xcb_get_property_value(prop.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(prop.get())));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{xcb_get_file_descriptor(c.get()), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

/// The number after "解码帧数:" in a controller's stream statistics (0 when absent).
unsigned long long decoded_frames(const std::string& out) {
  const std::string label = "\n解码帧数:";
  const auto at = out.find(label);
  if (at == std::string::npos) return 0;
  return std::strtoull(out.c_str() + at + label.size(), nullptr, 10);
}

class AppMainWindowTest : public testing::AppUnderTest {
 protected:
  void SetUp() override {
    std::string why;
    network_ = PrivateNetwork::enter(why);
    if (!network_) OV_NETNS_UNAVAILABLE("no private network namespace here: " << why);
  }
  void TearDown() override { network_.reset(); }

  std::filesystem::path host_json() const {
    return dir_.path() / "programdata" / "ovalink" / "host.json";
  }
  /// host.json as the program left it; none while it is missing or being written.
  std::optional<identity::HostIdentity> identity_file() const {
    auto loaded = identity::HostIdentity::load(host_json());
    if (!loaded || !*loaded) return std::nullopt;
    return std::move(*loaded);
  }

  /// The program as a user starts it; with `relay_host`, its view of the built-in relay
  /// gateway's name is loopback (its own mount namespace with a hosts file of the test's).
  std::unique_ptr<Child> start_app(bool relay_host = false) {
    if (!relay_host)
      return std::make_unique<Child>(OV_OVALINK_PATH, std::vector<std::string>{}, env());
    const auto hosts = dir_.path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 " << kBuiltInRelayHost << "\n";
    return std::make_unique<Child>(
        "/usr/bin/unshare",
        std::vector<std::string>{"-m", "--propagation", "private", "sh", "-c",
                                 "mount --bind \"$0\" /etc/hosts && exec \"$1\"", hosts.string(),
                                 OV_OVALINK_PATH},
        env());
  }

  /// Waits for the main window; on failure the program is stopped and its errors given.
  ::testing::AssertionResult main_window_up(XWindows& x, Child& app) {
    if (wait_for_windows(x, app)) return ::testing::AssertionSuccess();
    app.stop();
    return ::testing::AssertionFailure() << "no windows; stderr:\n" << app.err();
  }

  /// Waits until the panel shows `want` as `value`, presses its "复制" and waits for the
  /// clipboard to hold it; what the clipboard held last.
  std::string copied(const PanelValue& value, const std::string& want) {
    if (!element_when(kMain, value.shown,
                      [&](const testing::ShownBox& b) { return b.text == want; }))
      return "(the panel never showed " + want + ")";
    if (!click_element(kMain, value.copy)) return "(no clickable 复制)";
    std::string last;
    eventually(
        [&] {
          last = clipboard_text(screen_.display()).value_or("");
          return last == want;
        },
        kStartLimit);
    return last;
  }

  /// The real `ovalink` on `args` with the program's environment; its output and code.
  struct Ran {
    int code;
    std::string out;
    std::string err;
  };
  Ran ovalink(const std::vector<std::string>& args) const {
    Child child(OV_OVALINK_PATH, args, env());
    const int code = child.finish(kStartLimit);
    return {code, child.out(), child.err()};
  }

  /// The program's log so far.
  std::string gui_log() const {
    std::ifstream in(dir_.path() / "ovalink" / "logs" / "gui.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  /// Whether the shared host said it listens on its direct port. (Not found by connecting
  /// to it: a connection tried while nothing listens may be given that very port as its own
  /// and take it from the host.)
  bool host_listening() const {
    return logged("直连监听 0.0.0.0:" + std::to_string(kSharedHostPort) + "（TCP）") > 0;
  }

  /// How many lines of the program's log contain `fragment`.
  std::size_t logged(std::string_view fragment) const {
    std::size_t n = 0;
    const std::string log = gui_log();
    for (auto at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1)) {
      ++n;
    }
    return n;
  }

  /// Clicks the elements `selectors` in turn, each once it can be clicked, then waits until
  /// the program's log holds `fragment` more than `before` times; the point clicked last.
  std::optional<testing::RootPoint> clicked_until_logged(
      std::initializer_list<const char*> selectors, std::string_view fragment,
      std::size_t before = 0) {
    std::optional<testing::RootPoint> at;
    for (const char* selector : selectors) {
      at = click_element(kMain, selector);
      if (!at) return std::nullopt;
    }
    if (!eventually([&] { return logged(fragment) > before; }, kStartLimit)) return std::nullopt;
    return at;
  }

  void keep_main_window(XWindows& x, const std::string& name) {
    if (auto shot = x.picture(*x.find("main"))) testing::keep_artefact(*shot, name);
  }

  std::unique_ptr<PrivateNetwork> network_;
};

TEST_F(AppMainWindowTest, TheIdentityPanelShowsHostJsonAndResetRaisesTheEpoch) {
  auto app = start_app();
  XWindows x(screen_.display());
  ASSERT_TRUE(main_window_up(x, *app));
  // The page gives a new identity its temporary code after the file was made.
  std::optional<identity::HostIdentity> before;
  ASSERT_TRUE(eventually(
      [&] { return (before = identity_file()) && before->access_code && before->temp_access_code; },
      kStartLimit));

  // What the panel shows is what its copy buttons copy.
  EXPECT_EQ(copied(kDeviceId, before->display_id()), before->display_id());
  EXPECT_EQ(before->access_code->size(), 12U);
  EXPECT_EQ(copied(kPermCode, *before->access_code), *before->access_code);
  EXPECT_EQ(before->temp_access_code->size(), 12U);
  EXPECT_EQ(copied(kTempCode, *before->temp_access_code), *before->temp_access_code);
  keep_main_window(x, "main_window_identity");

  // "重置" asks first, in a box of the application's own (named for it, Chinese answers).
  // Cancelled, it changes nothing: the one reset below raises the epoch by one.
  ASSERT_TRUE(click_element(kMain, kResetPermButton));
  ASSERT_TRUE(click_button(kConfirmBox, kConfirmCancel)) << "no confirm box";
  ASSERT_TRUE(eventually([&] { return !x.find(kConfirmBox); }, kStartLimit))
      << "the box stays after its answer";
  ASSERT_TRUE(click_element(kMain, kResetPermButton));
  ASSERT_TRUE(eventually(
      [&] {
        const auto ok = probe_.button(kConfirmBox, kConfirmOk);
        return ok && ok->reachable;
      },
      kStartLimit))
      << "no confirm box";
  const auto box = x.find(kConfirmBox);
  ASSERT_TRUE(box);
  EXPECT_EQ(x.title(*box), "Vantorra");
  if (auto shot = x.picture(x.root())) testing::keep_artefact(*shot, "main_window_confirm_box");
  // Answered yes, the long-lived code and its epoch change on disk.
  ASSERT_TRUE(click_button(kConfirmBox, kConfirmOk)) << "no confirm box";
  std::optional<identity::HostIdentity> after;
  ASSERT_TRUE(eventually(
      [&] { return (after = identity_file()) && after->cred_epoch > before->cred_epoch; },
      kStartLimit))
      << "epoch stays " << before->cred_epoch;
  EXPECT_EQ(after->cred_epoch, before->cred_epoch + 1);
  ASSERT_TRUE(after->access_code);
  EXPECT_NE(*after->access_code, *before->access_code);
  EXPECT_EQ(after->device_id, before->device_id);
  EXPECT_EQ(copied(kPermCode, *after->access_code), *after->access_code);
  keep_main_window(x, "main_window_identity_reset");
  EXPECT_TRUE(app->running());
  app->stop();
}

TEST_F(AppMainWindowTest, ATemporaryCodeSpentByAControllerMakesWayForItsSuccessorOnScreen) {
  auto app = start_app();
  XWindows x(screen_.display());
  ASSERT_TRUE(main_window_up(x, *app));
  ASSERT_TRUE(eventually([&] { return host_listening(); }, kStartLimit)) << gui_log();
  std::optional<identity::HostIdentity> before;
  ASSERT_TRUE(eventually([&] { return (before = identity_file()) && before->temp_access_code; }));
  const std::string spent = *before->temp_access_code;
  ASSERT_EQ(copied(kTempCode, spent), spent);

  // A controller comes in with the one-shot code (once the shared host has read it).
  const std::string addr = "127.0.0.1:" + std::to_string(kSharedHostPort);
  Ran echo{};
  ASSERT_TRUE(eventually(
      [&] {
        echo = ovalink({"controller", "--password", spent, "--no-session", "connect-direct",
                        "--addr", addr, "--device", std::to_string(before->device_id)});
        return echo.code == 0;
      },
      kStartLimit))
      << echo.out << echo.err << "\nthe program's log:\n"
      << gui_log();
  std::optional<identity::HostIdentity> after;
  ASSERT_TRUE(eventually([&] {
    return (after = identity_file()) && after->temp_access_code &&
           *after->temp_access_code != spent;
  })) << "the host kept the spent code";

  // Nothing is pressed but "复制", which reads nothing again: the panel takes the new code
  // itself.
  const std::string next = *after->temp_access_code;
  EXPECT_EQ(copied(kTempCode, next), next);
  keep_main_window(x, "main_window_temp_code_renewed");
  EXPECT_TRUE(app->running());
  app->stop();
}

TEST_F(AppMainWindowTest, TheSharedHostServesAControllerAndTheControlSwitchGatesItsInput) {
  auto app = start_app();
  XWindows x(screen_.display());
  ASSERT_TRUE(main_window_up(x, *app));
  // The host is started at start-up by default.
  ASSERT_TRUE(eventually([&] { return host_listening(); }, kStartLimit)) << gui_log();
  std::optional<identity::HostIdentity> identity;
  ASSERT_TRUE(eventually([&] { return (identity = identity_file()) && identity->access_code; }));
  const std::string device = std::to_string(identity->device_id);
  const std::string addr = "127.0.0.1:" + std::to_string(kSharedHostPort);

  const Ran echo = ovalink({"controller", "--password", *identity->access_code, "--no-session",
                            "connect-direct", "--addr", addr, "--device", device});
  ASSERT_EQ(echo.code, 0) << echo.out << echo.err << "\nthe program's log:\n" << gui_log();
  EXPECT_NE(echo.out.find("收到加密回复: host-echo[" + device + "]: hello direct\n"),
            std::string::npos)
      << echo.out;
  // The first picture waits for the host's capture and encoder to start: on a loaded machine
  // that can outlast one short stream.
  Ran stream{};
  EXPECT_TRUE(eventually(
      [&] {
        stream = ovalink({"controller", "--password", *identity->access_code, "--no-session",
                          "stream-direct", "--addr", addr, "--device", device, "--secs", "3"});
        return stream.code == 0 && decoded_frames(stream.out) > 0;
      },
      kStartLimit))
      << stream.out << stream.err << "\nthe program's log:\n"
      << gui_log() << "\nits standard error:\n"
      << app->err();

  // A controller's pointer moves this screen's pointer while control is on (the default).
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  auto dialled = runtime.block_on(controller::connect_direct(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kSharedHostPort),
      *identity->access_code, identity->device_id, {.answer_wait = 20s}));
  ASSERT_TRUE(dialled) << dialled.error().chain();
  controller::SessionLink link = std::move(*dialled);
  auto move_to = [&](std::uint16_t x_at, std::uint16_t y_at) {
    const session::InputEvent move = session::InputEvent::Move{x_at, y_at};
    auto sent =
        runtime.block_on(controller::send_message(&link, session::SessionMessage::Input{move}));
    ASSERT_TRUE(sent) << sent.error().chain();
  };
  // Every message before an echo was handled when the echo comes back.
  auto handled = [&] {
    auto echoed = runtime.block_on(controller::wait_echo(&link, "barrier", 20s));
    ASSERT_TRUE(echoed) << echoed.error().chain();
  };
  auto pointer = [&] { return testsupport::XInputProbe(screen_.display()).pointer(); };
  move_to(0, 0);
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair{0, 0}; }));

  // "只转画面": once the program took the switch, the host drops the controller's input.
  const auto switched =
      clicked_until_logged({kHostTab, kViewOnlyButton}, "被控模式切换为：只转画面");
  keep_main_window(x, "main_window_host_view_only");  // also what a failed switch left shown
  ASSERT_TRUE(switched) << gui_log();
  move_to(65535, 65535);
  handled();
  EXPECT_TRUE(eventually([&] { return logged("收到远端键鼠但当前为「只转画面」，已忽略") == 1; }))
      << gui_log();
  EXPECT_EQ(pointer(), (std::pair{switched->x, switched->y}))
      << "the pointer followed the controller in view-only mode";

  // "可被操作" again (the first switch to it was the start-up's): the input arrives.
  ASSERT_TRUE(clicked_until_logged({kControlButton}, "被控模式切换为：可被操作", 1)) << gui_log();
  move_to(65535, 65535);
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair{1599, 999}; }));
  EXPECT_TRUE(app->running());
  app->stop();
}

// Another program holds the shared host's port: without a gateway nobody could reach it,
// so sharing is shown as failed with the reason, never as on.
TEST_F(AppMainWindowTest, SharingFailsWithTheReasonWhenTheDirectPortIsTaken) {
  const testsupport::HeldTcpPort holder(kSharedHostPort);
  auto app = start_app();
  XWindows x(screen_.display());
  ASSERT_TRUE(main_window_up(x, *app));
  const std::string failed = "开启被控失败：直连模式下被控端无法被连接: TCP " +
                             std::to_string(kSharedHostPort) +
                             " 已被占用：可能已有另一个被控端（或其他程序）在运行";
  const bool shown = eventually([&] { return logged(failed) > 0; }, kStartLimit);
  keep_main_window(x, "main_window_host_port_taken");
  ASSERT_TRUE(shown) << gui_log();
  EXPECT_EQ(logged("本程序内已开启被控"), 0u) << gui_log();
  EXPECT_EQ(logged("直连模式：不检查中继网关"), 0u) << gui_log();
  EXPECT_TRUE(app->running());
  app->stop();
}

TEST_F(AppMainWindowTest, RelayModeMovesTheSharedHostToTheGatewayWhichListsIt) {
  const std::string gateway_addr = "127.0.0.1:" + std::to_string(kBuiltInRelayPort);
  // With its database: it takes hosts by their own identity, as the shared host registers.
  Child gateway(OV_OVALINK_PATH,
                {"gateway", "--bind", gateway_addr, "--token-pass", kGatewayPass, "--db",
                 (dir_.path() / "gateway.db").string()},
                env());
  ASSERT_TRUE(gateway.wait_for("ov-gateway 运行中")) << gateway.out() << gateway.err();
  auto app = start_app(/*relay_host=*/true);
  XWindows x(screen_.display());
  ASSERT_TRUE(main_window_up(x, *app));
  ASSERT_TRUE(eventually([&] { return host_listening(); }, kStartLimit)) << gui_log();
  std::optional<identity::HostIdentity> identity;
  ASSERT_TRUE(eventually([&] { return (identity = identity_file()).has_value(); }));
  const std::string device = std::to_string(identity->device_id);

  auto listed = [&] {
    return ovalink({"controller", "--gateway", gateway_addr, "--token-pass", kGatewayPass, "list"});
  };
  // Direct mode: the gateway knows nothing of it.
  const Ran before = listed();
  ASSERT_EQ(before.code, 0) << before.out << before.err;
  EXPECT_EQ(before.out.find(device), std::string::npos) << before.out;

  // A change of mode moves a running shared host at once; "保存" keeps the settings.
  ASSERT_TRUE(clicked_until_logged({kModeTab, kRelayButton}, "开启本机被控：中继")) << gui_log();
  ASSERT_TRUE(click_element(kMain, kSaveButton));
  keep_main_window(x, "main_window_relay");
  Ran after{};
  EXPECT_TRUE(eventually(
      [&] {
        after = listed();
        return after.code == 0 && after.out.find("\n" + device + " ") != std::string::npos;
      },
      kStartLimit))
      << after.out << after.err << "\nthe program's log:\n"
      << gui_log();
  EXPECT_TRUE(app->running());
  app->stop();
  gateway.stop();
}

// "直接退出程序", saved: closing the main window as a window manager asks ends the program,
// the host it shares this screen with included (a controller still watching), with code 0.
TEST_F(AppMainWindowTest, ClosingTheMainWindowSetToQuitEndsTheProgramWithZero) {
  auto app = start_app();
  XWindows x(screen_.display());
  ASSERT_TRUE(main_window_up(x, *app));
  // The shared host is up (and its "被控已开启" said) before the settings are touched.
  ASSERT_TRUE(element_when(kMain, kHostChip, [](const testing::ShownBox& b) {
    return b.text == "可被操作";
  })) << gui_log();
  // A controller's session is open: the host's close has it to end.
  std::optional<identity::HostIdentity> identity;
  ASSERT_TRUE(eventually([&] { return (identity = identity_file()) && identity->access_code; }));
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  auto dialled = runtime.block_on(controller::connect_direct(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kSharedHostPort),
      *identity->access_code, identity->device_id, {.answer_wait = 20s}));
  ASSERT_TRUE(dialled) << dialled.error().chain() << "\nthe program's log:\n" << gui_log();
  // A click on a tab may land before its page answers it: the tab is pressed until the
  // option is there.
  ASSERT_TRUE(eventually(
      [&] {
        return click_element(kMain, kWindowTab) &&
               element_when(
                   kMain, kCloseQuitOption, [](const testing::ShownBox&) { return true; }, 2s);
      },
      kStartLimit))
      << (keep_main_window(x, "main_window_close_quit"), gui_log());
  ASSERT_TRUE(click_element(kMain, kCloseQuitOption));
  ASSERT_TRUE(click_element(kMain, kSaveButton));
  // The page tells the program before it says so.
  std::string shown = "(none)";
  ASSERT_TRUE(eventually([&] {
    const auto bar = probe_.element(kMain, kMessageBar);
    if (bar) shown = bar->text;
    return bar && bar->text == "设置已保存";
  })) << shown
      << "\n"
      << gui_log();
  x.request_close(*x.find(kMain));
  EXPECT_EQ(app->finish(kStartLimit), 0) << app->err() << "\nthe program's log:\n" << gui_log();
}

}  // namespace ov::desktop::app_main_window_test
