// The real `ovalink` under a private X screen: its three windows at start, the close road
// between the main window and the ball, windows destroyed from outside made anew, a drawn
// main page, and its log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "apps/ovalink/desktop/tests/support/app_under_test.h"
#include "tests/support/eventually.h"
#include "tests/support/host_under_test.h"
#include "tests/support/ports.h"

namespace ov::desktop {
namespace {

using namespace std::chrono_literals;
using testing::XGeometry;
using testing::XWindows;
using testsupport::eventually;

constexpr auto kStartLimit = testing::kAppStartLimit;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AppGuiTest : public testing::AppUnderTest {};

TEST_F(AppGuiTest, OpensItsWindowsAndClosesTheMainOneToTheBall) {
  testsupport::Child app(OV_OVALINK_PATH, {}, env(dir_.path()));
  XWindows x(screen_.display());
  ASSERT_TRUE(x.ok());
  if (!wait_for_windows(x, app)) {
    app.stop();
    FAIL() << "no windows; stderr:\n" << app.err();
  }

  const auto main = geometry(x, "main");
  EXPECT_EQ(main.width, 1180);
  EXPECT_EQ(main.height, 720);
  const auto viewer = geometry(x, "viewer");
  EXPECT_EQ(viewer.width, 1280);
  EXPECT_EQ(viewer.height, 800);
  EXPECT_FALSE(viewer.mapped);
  const auto ball = geometry(x, "ball");
  EXPECT_EQ(ball.width, 88);
  EXPECT_EQ(ball.height, 88);
  EXPECT_FALSE(ball.mapped);

  // The page is drawn: more than the one colour of an empty window.
  std::optional<testing::XPicture> shot;
  EXPECT_TRUE(eventually(
      [&] {
        shot = x.picture(*x.find("main"));
        return shot && shot->colours() > 8;
      },
      kStartLimit))
      << (shot ? shot->colours() : 0) << " colours";
  if (shot) testing::keep_artefact(*shot, "main_window");

  // Closing the main window with the default behaviour ("tray") goes to the ball...
  x.request_close(*x.find("main"));
  EXPECT_TRUE(
      eventually([&] { return !geometry(x, "main").mapped && geometry(x, "ball").mapped; }));
  EXPECT_EQ(geometry(x, "ball").width, 88);
  EXPECT_EQ(geometry(x, "ball").height, 88);
  // ...and closing the ball brings the main window back.
  x.request_close(*x.find("ball"));
  EXPECT_TRUE(
      eventually([&] { return geometry(x, "main").mapped && !geometry(x, "ball").mapped; }));
  EXPECT_TRUE(app.running());

  const auto log = dir_.path() / "ovalink" / "logs" / "gui.log";
  EXPECT_EQ(mode_of(log), 0600U);
  EXPECT_EQ(mode_of(log.parent_path()), 0700U);
  EXPECT_EQ(mode_of(log.parent_path().parent_path()), 0700U);
  EXPECT_NE(read_file(log).find("ovalink GUI 启动"), std::string::npos);
  app.stop();
  EXPECT_TRUE(app.err().starts_with("ovalink 日志文件：" + log.string() + "\n")) << app.err();
}

// Another X client destroys the main window's, then the ball's X window: each loss goes the
// road its close goes (main to the ball, the ball back to the main window), the program has
// the window again, drawn, and the road between them keeps working with the new windows.
TEST_F(AppGuiTest, AMainWindowOrBallDestroyedFromOutsideIsMadeAnewAndTheCloseRoadGoesOn) {
  testsupport::Child app(OV_OVALINK_PATH, {}, env(dir_.path()));
  // What the program said, when anything below fails.
  const struct SaidOnFailure {
    testsupport::Child& app;
    ~SaidOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      app.stop();
      std::cerr << "the program's stderr:\n" << app.err();
    }
  } said{app};
  XWindows x(screen_.display());
  ASSERT_TRUE(wait_for_windows(x, app)) << "no windows";
  ASSERT_TRUE(element_when("main", "#btn-connect").has_value()) << "the main page never drew";
  const auto shown = [&](const char* role) {
    const auto window = x.find(role);
    return window && x.geometry(*window).mapped;
  };

  const auto first_main = *x.find("main");
  x.destroy(first_main);
  EXPECT_TRUE(eventually([&] { return shown("ball") && !shown("main"); }, kStartLimit))
      << "the lost main window did not give way to the ball";
  EXPECT_TRUE(eventually([&] { return x.find("main") && *x.find("main") != first_main; }))
      << "no new main window";
  // A click on the ball brings back the new main window, with its page.
  ASSERT_TRUE(click_element("ball", "#ball").has_value());
  EXPECT_TRUE(eventually([&] { return shown("main") && !shown("ball"); }, kStartLimit));
  EXPECT_TRUE(element_when("main", "#btn-connect").has_value()) << "the new main page never drew";
  if (const auto shot = x.picture(*x.find("main"))) {
    testing::keep_artefact(*shot, "main_window_made_anew");
  }

  const auto first_ball = *x.find("ball");
  x.destroy(first_ball);
  EXPECT_TRUE(eventually([&] { return x.find("ball") && *x.find("ball") != first_ball; }))
      << "no new ball window";
  EXPECT_TRUE(shown("main"));
  // Closing the main window goes to the new ball, which brings the main window back.
  x.request_close(*x.find("main"));
  EXPECT_TRUE(eventually([&] { return shown("ball") && !shown("main"); }, kStartLimit));
  EXPECT_EQ(geometry(x, "ball").width, 88);
  ASSERT_TRUE(click_element("ball", "#ball").has_value());
  EXPECT_TRUE(eventually([&] { return shown("main") && !shown("ball"); }, kStartLimit));
  EXPECT_TRUE(app.running());
  app.stop();
  // Nothing acts on a window, a widget or a frame clock that is gone.
  EXPECT_EQ(testing::glib_faults(app.err()), "");
}

TEST_F(AppGuiTest, StartsWithoutItsLogWhenTheLogCannotBeOpened) {
  // LOCALAPPDATA names a file: no folder can be made below it.
  const auto blocker = dir_.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  testsupport::Child app(OV_OVALINK_PATH, {"gui", "--ignored"}, env(blocker));
  XWindows x(screen_.display());
  if (!wait_for_windows(x, app)) {
    app.stop();
    FAIL() << "no windows; stderr:\n" << app.err();
  }
  app.stop();
  const std::string first =
      "无法打开日志文件（" + (blocker / "ovalink" / "logs" / "gui.log").string() + "）：";
  EXPECT_TRUE(app.err().starts_with(first)) << app.err();
  EXPECT_NE(app.err().find("，仅 stderr\n"), std::string::npos) << app.err();
}

TEST_F(AppGuiTest, AViewerOnlyLaunchOpensOnTheViewerAndQuitsWhenItCloses) {
  auto launch = env(dir_.path());
  launch["OVALINK_VIEWER_ONLY"] = " Yes ";
  launch["OVALINK_NAME"] = "  远端机器 \t";
  testsupport::Child app(OV_OVALINK_PATH, {}, launch);
  XWindows x(screen_.display());
  if (!wait_for_windows(x, app, "viewer")) {
    app.stop();
    FAIL() << "no viewer; stderr:\n" << app.err();
  }
  EXPECT_FALSE(geometry(x, "main").mapped);
  EXPECT_FALSE(geometry(x, "ball").mapped);
  EXPECT_TRUE(eventually([&] { return x.title(*x.find("viewer")) == "远端机器"; }))
      << x.title(*x.find("viewer"));
  EXPECT_EQ(x.title(*x.find("main")), "Vantorra");

  x.request_close(*x.find("viewer"));
  EXPECT_EQ(app.finish(), 0) << app.err();
}

// The self-test launch of the real program: it connects to the host the variables name
// (directly, or through the real gateway to a relay-mode host), counts pictures in its
// viewer and writes the result line; without an address it fails.
TEST_F(AppGuiTest, SelfTestLaunchConnectsCountsPicturesAndExits) {
  const std::uint16_t gateway_port = testsupport::free_tcp_port();
  const std::string gateway_addr = "127.0.0.1:" + std::to_string(gateway_port);
  testsupport::Child gateway(
      OV_OVALINK_PATH,
      {"gateway", "--bind", gateway_addr, "--db", (dir_.path() / "gw" / "gateway.db").string()},
      {});
  ASSERT_TRUE(gateway.wait_for("ov-gateway 运行中: " + gateway_addr)) << gateway.err();

  ov::testing::Xvfb host_screen(640, 480);
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  std::optional<testsupport::HostUnderTest> host;
  std::optional<testsupport::HostUnderTest> relay_host;
  host_screen.use();
  host.emplace(runtime);
  testsupport::HostSetup relay_setup;
  relay_setup.relay = true;
  relay_setup.gateway_port = gateway_port;
  relay_setup.listener = false;
  relay_host.emplace(runtime, relay_setup);
  ASSERT_TRUE(gateway.wait_for("设备 " + std::to_string(relay_host->device_id()) + "("))
      << gateway.out();
  // The hosts send pictures only when their screen changes.
  std::jthread painter([display = host_screen.display()](std::stop_token stop) {
    for (std::uint32_t i = 0; !stop.stop_requested(); ++i) {
      ov::testing::fill_root(display, 0, 0, 64, 64, (i % 2) ? 0xff0000 : 0x00ff00);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  struct Case {
    const testsupport::HostUnderTest* host;
    std::optional<std::string> addr;
    std::optional<std::string> gateway;
    std::string line;
    int code;
  };
  const Case cases[] = {
      {&*host, "127.0.0.1:" + std::to_string(host->listen_port()), std::nullopt,
       "OK frames=3 size=640x480", 0},
      {&*relay_host, std::nullopt, gateway_addr, "OK frames=3 size=640x480", 0},
      {&*host, std::nullopt, std::nullopt, "FAIL connect: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway ? "through the gateway" : c.addr.value_or("no address"));
    const auto out = dir_.path() / "smoke.txt";
    std::filesystem::remove(out);
    auto environment = env(dir_.path());
    environment["OVALINK_GUI_SMOKE"] = "1";
    environment["OVALINK_SMOKE_OUT"] = out.string();
    environment["OVALINK_SMOKE_FRAMES"] = "3";
    environment["OVALINK_DEVICE"] = std::to_string(c.host->device_id());
    environment["OVALINK_PASSWORD"] = c.host->access_code();
    environment["OVALINK_ADDR"] = c.addr;
    environment["OVALINK_GATEWAY"] = c.gateway;
    environment["OVALINK_SMOKE_ADDR"] = std::nullopt;
    environment["OVALINK_SMOKE_GATEWAY"] = std::nullopt;
    environment["OVALINK_PATH"] = std::nullopt;
    environment["ProgramData"] = (dir_.path() / "pd").string();
    environment["APPDATA"] = (dir_.path() / "ad").string();
    testsupport::Child app(OV_OVALINK_PATH, {}, environment);
    EXPECT_EQ(app.finish(kStartLimit), c.code) << app.err();
    EXPECT_TRUE(read_file(out).starts_with(c.line)) << read_file(out);
  }
  painter.request_stop();
  painter.join();
  gateway.stop();
}

}  // namespace
}  // namespace ov::desktop
