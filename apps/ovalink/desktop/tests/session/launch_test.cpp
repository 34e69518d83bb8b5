/*
 * Tests how the launch reads the process environment. It covers the yes/no flag rule, the
 * viewer-only, auto-connect and name flags sent to the shell, and the connect target built from
 * the OVALINK_* variables, including their self-test counterparts. It also covers the self-test
 * frame count and a self-test run with no address. LaunchEnv clears every launch variable and then
 * sets a case's own, so no case sees leftovers from the real environment or from another case.
 */
#include "desktop/session/launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "log/testing.h"
#include "runtime/runtime.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_dir.h"

namespace ov::desktop {
namespace {

using testsupport::ScopedEnv;

// Every variable the launch reads; LaunchEnv unsets all of them before a case.
constexpr const char* kLaunchVariables[] = {
    "OVALINK_AUTO_CONNECT",  "OVALINK_VIEWER_ONLY",  "OVALINK_GUI_SMOKE",    "OVALINK_DEVICE",
    "OVALINK_PASSWORD",      "OVALINK_ADDR",         "OVALINK_GATEWAY",      "OVALINK_PATH",
    "OVALINK_NAME",          "OVALINK_SMOKE_DEVICE", "OVALINK_SMOKE_PASS",   "OVALINK_SMOKE_ADDR",
    "OVALINK_SMOKE_GATEWAY", "OVALINK_SMOKE_OUT",    "OVALINK_SMOKE_FRAMES",
};

/// Every launch variable unset, then the given ones set; all restored afterwards.
class LaunchEnv {
 public:
  // A name in `set` that is also in the list gets a second guard, and that later guard sets its
  // value over the unset.
  LaunchEnv(std::initializer_list<std::pair<const char*, const char*>> set) {
    for (const char* name : kLaunchVariables)
      guards_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    for (const auto& [name, value] : set)
      guards_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

// Values are trimmed and compared without case, so " Yes " and "TRUE" count as true. Only "1",
// "yes" and "true" do; "on", "2", "01", an empty value and invalid UTF-8 do not.
TEST(LaunchTest, FlagRule) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},  {" Yes ", true}, {"TRUE", true},   {"true", true},
      {"2", false}, {"on", false},   {"TRUE1", false}, {"", false},
      {"0", false}, {"01", false},   {"\xff", false},
  };
  for (const auto& [value, want] : cases) {
    LaunchEnv env({{"OVALINK_AUTO_CONNECT", value}});
    EXPECT_EQ(env_flag("OVALINK_AUTO_CONNECT"), want) << value;
  }
  LaunchEnv unset({});
  EXPECT_FALSE(env_flag("OVALINK_AUTO_CONNECT"));
}

TEST(LaunchTest, LaunchFlagsFollowTheEnvironment) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> env;
    Json want;
  };
  // OVALINK_GUI_SMOKE counts just by being set, even to an empty value, and turns on both flags.
  // Auto-connect implies viewer-only, and the name is trimmed, with a blank name sent as null.
  const Case cases[] = {
      {{}, {{"viewerOnly", false}, {"autoConnect", false}, {"name", nullptr}}},
      {{{"OVALINK_VIEWER_ONLY", "1"}},
       {{"viewerOnly", true}, {"autoConnect", false}, {"name", nullptr}}},
      {{{"OVALINK_GUI_SMOKE", ""}, {"OVALINK_NAME", "  机房 "}},
       {{"viewerOnly", true}, {"autoConnect", true}, {"name", "机房"}}},
      {{{"OVALINK_AUTO_CONNECT", "yes"}, {"OVALINK_NAME", "   "}},
       {{"viewerOnly", true}, {"autoConnect", true}, {"name", nullptr}}},
  };
  for (const auto& c : cases) {
    LaunchEnv env(c.env);
    EXPECT_EQ(*launch_flags({}, Json::object()), c.want) << c.want.dump();
  }
}

struct TargetCase {
  const char* name;
  std::initializer_list<std::pair<const char*, const char*>> env;
  std::optional<LaunchTarget> want;
};

// Builds an expected target; a self-test target also expects 30 fps.
LaunchTarget target(std::string path, std::uint32_t device, std::string name,
                    std::optional<std::string> addr = std::nullopt,
                    std::optional<std::string> gateway = std::nullopt,
                    std::optional<std::string> password = std::nullopt, bool smoke = false) {
  LaunchTarget t;
  t.path = std::move(path);
  t.device = device;
  t.name = std::move(name);
  t.addr = std::move(addr);
  t.gateway = std::move(gateway);
  t.password = std::move(password);
  t.smoke = smoke;
  if (smoke) t.fps = 30;
  return t;
}

TEST(LaunchTest, TargetFromTheEnvironment) {
  // Viewer-only alone launches nothing, and the self-test defaults to device 42 over direct. The
  // path is trimmed and case-insensitive, and a gateway path drops the address. An unknown path
  // such as "relay" falls back, with the address winning over the gateway. With no path, a lone
  // gateway picks the bridge. A blank password stays unset, and OVALINK_SMOKE_PASS is not used in
  // its place. Smoke counterparts fill unset variables and are trimmed too, and auto keeps both
  // the address and the gateway.
  const TargetCase cases[] = {
      {"no launch", {{"OVALINK_VIEWER_ONLY", "1"}, {"OVALINK_DEVICE", "7"}}, std::nullopt},
      {"self-test defaults",
       {{"OVALINK_GUI_SMOKE", "x"}},
       target("direct", 42, "device-42", {}, {}, {}, true)},
      {"auto-connect without a device", {{"OVALINK_AUTO_CONNECT", "1"}}, std::nullopt},
      {"path Gateway selects the bridge and drops addr",
       {{"OVALINK_AUTO_CONNECT", "1"},
        {"OVALINK_DEVICE", "9"},
        {"OVALINK_PATH", " Gateway "},
        {"OVALINK_ADDR", "10.0.0.1"},
        {"OVALINK_GATEWAY", " gw:1 "}},
       target("gateway", 9, "device-9", {}, "gw:1")},
      {"path relay falls back: addr wins, gateway dropped",
       {{"OVALINK_AUTO_CONNECT", "1"},
        {"OVALINK_DEVICE", "9"},
        {"OVALINK_PATH", "relay"},
        {"OVALINK_ADDR", "10.0.0.1"},
        {"OVALINK_GATEWAY", "gw:1"}},
       target("direct", 9, "device-9", "10.0.0.1")},
      {"blank password does not fall back",
       {{"OVALINK_AUTO_CONNECT", "1"},
        {"OVALINK_DEVICE", "9"},
        {"OVALINK_PASSWORD", "  "},
        {"OVALINK_SMOKE_PASS", "code"},
        {"OVALINK_GATEWAY", "gw:1"},
        {"OVALINK_NAME", " 前台 "}},
       target("gateway", 9, "前台", {}, "gw:1")},
      {"smoke counterparts fill unset ones",
       {{"OVALINK_GUI_SMOKE", ""},
        {"OVALINK_SMOKE_DEVICE", "5"},
        {"OVALINK_SMOKE_PASS", " pw "},
        {"OVALINK_SMOKE_ADDR", "127.0.0.1:9"}},
       target("direct", 5, "device-5", "127.0.0.1:9", {}, "pw", true)},
      {"auto keeps both",
       {{"OVALINK_AUTO_CONNECT", "true"},
        {"OVALINK_DEVICE", "3"},
        {"OVALINK_PATH", "AUTO"},
        {"OVALINK_ADDR", "a"},
        {"OVALINK_GATEWAY", "g"}},
       target("auto", 3, "device-3", "a", "g")},
  };
  for (const auto& c : cases) {
    LaunchEnv env(c.env);
    const auto got = auto_connect_from_env();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->path) << c.name;
    EXPECT_EQ(got->device, c.want->device) << c.name;
    EXPECT_EQ(got->name, c.want->name) << c.name;
    EXPECT_EQ(got->addr, c.want->addr) << c.name;
    EXPECT_EQ(got->gateway, c.want->gateway) << c.name;
    EXPECT_EQ(got->password, c.want->password) << c.name;
    EXPECT_EQ(got->smoke, c.want->smoke) << c.name;
    EXPECT_EQ(got->fps, c.want->fps) << c.name;
  }
}

// An auto-connect with no device logs the empty device text in the message and yields no target.
TEST(LaunchTest, AnInvalidDeviceIsLoggedAndNoLaunchHappens) {
  log::testing::Capture log("ovalink_gui");
  LaunchEnv env({{"OVALINK_AUTO_CONNECT", "1"}});
  EXPECT_FALSE(auto_connect_from_env().has_value());
  EXPECT_TRUE(log.contains("自动连接设备 ID 无效（）："));
}

TEST(LaunchTest, SmokeFrameTarget) {
  // A single leading plus is accepted. Trailing spaces, zero, signs on their own or doubled, and
  // values beyond 4294967295 are refused, so the count fits in 32 bits.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"+5", 5},
      {"5", 5},
      {"5 ", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    LaunchEnv env({{"OVALINK_SMOKE_FRAMES", value}});
    EXPECT_EQ(smoke_frame_target(), want) << value;
  }
}

TEST(LaunchTest, SelfTestWithoutAnAddressWritesTheFailLineAndExitsWithOne) {
  testsupport::TempDir dir;
  const auto out = dir.path() / "smoke.txt";
  LaunchEnv env({{"OVALINK_GUI_SMOKE", "1"}, {"OVALINK_SMOKE_OUT", out.c_str()}});
  // APPDATA is redirected so any session store read during the run stays in the temp folder.
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  auto launch = auto_connect_from_env();
  ASSERT_TRUE(launch.has_value());
  rt::Runtime runtime({.worker_threads = 2});
  testing::RecordingAppHandle app;
  AppState state;
  runtime.block_on(auto_connect_task(&app, &state, std::move(*launch)));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The failure is written as one "FAIL connect: …" line, and the launch asks the app to exit with
  // 1 without creating a session.
  EXPECT_EQ(text.str(), "FAIL connect: 直连需要对方 IP（或 host:port）\n");
  EXPECT_EQ(app.exit_code(), 1);
  EXPECT_FALSE(state.session.has_value());
}

}  // namespace
}  // namespace ov::desktop
