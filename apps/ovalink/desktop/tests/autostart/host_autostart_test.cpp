#include "desktop/autostart/host_autostart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/process/recording_launcher.h"
#include "platform/service/service_registry.h"
#include "platform/service/service_state.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"

namespace ov::desktop {
namespace {

using testsupport::eventually;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;

constexpr const char* kNotCompleted = "提权操作未完成（可能取消了管理员授权）";

class HostAutostartTest : public ::testing::Test {
 protected:
  /// A stand-in for the authentication agent: appends its arguments, ends with `code`.
  std::string fake_agent(int code) {
    const auto path = dir_.path() / "agent";
    std::filesystem::remove(dir_.path() / "argv");
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \""
                        << (dir_.path() / "argv").string() << "\"\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  CommandResult install(Elevation elevation, Json args) {
    return runtime_.block_on(install_host_autostart_with(std::move(elevation), args));
  }

  ScratchDir dir_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(HostAutostartTest, AsRootTheServiceIsRegisteredStartedAndRemoved) {
  ScopedEnv root("OV_SERVICE_ROOT", (dir_.path() / "services").c_str());
  ScopedEnv unit("OV_SYSTEMD_ROOT", (dir_.path() / "sysroot").c_str());
  ScopedEnv data("ProgramData", (dir_.path() / "pd").c_str());
  ScopedEnv session("OV_CONSOLE_SESSION_FILE", (dir_.path() / "no-session").c_str());
  ScopedEnv run("OV_RUN_DIR", (dir_.path() / "run").c_str());
  ScopedEnv line("OV_SERVICE_CONTROL_FD", nullptr);
  const Elevation elevation{OV_OVALINK_PATH, true, "/nonexistent/pkexec"};

  const auto installed = install(elevation, Json{{"gateway", "  "}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed,
            "已安装开机自启服务 ov-host，模式：直连（不检查网关）（若弹出管理员授权请允许）。"
            "本机重启后也会自动被控。");
  auto entry = platform::load_service(dir_.path() / "services", "ov-host");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->arguments, (std::vector<std::string>{"host", "--direct", "--service"}));
  EXPECT_TRUE(eventually([] { return platform::host_service_running(); }, std::chrono::seconds(20)))
      << "the service did not start";

  const auto removed = runtime_.block_on(uninstall_host_autostart_with(elevation));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, "已请求卸载开机自启服务（请在管理员授权提示中允许）");
  EXPECT_FALSE(platform::host_service_running());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "services" / "ov-host"));
  // The starter saw its service stop and ended: nobody listens on its socket any more.
  EXPECT_TRUE(
      eventually([&] { return !std::filesystem::exists(dir_.path() / "services" / "ov-host"); }));
}

TEST_F(HostAutostartTest, WithoutRootTheAgentGetsTheArgumentsOneByOne) {
  const Elevation elevation{"/opt/o'v \"x\"/ovalink", false, fake_agent(0)};
  const auto installed = install(elevation, Json{{"gateway", " 127.0.0.1:42117 "}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_NE(installed->get<std::string>().find("模式：中继（已写入网关）"), std::string::npos);
  // The install's vector, then the service start's, each word as one argument.
  const std::string program = "/opt/o'v \"x\"/ovalink\n";
  EXPECT_TRUE(eventually([&] {
    return read_text(dir_.path() / "argv") == program +
                                                  "host\ninstall\n--gateway\n127.0.0.1:42117\n" +
                                                  program + "service\nstart\nov-host\n";
  })) << read_text(dir_.path() / "argv");
}

TEST_F(HostAutostartTest, ARefusedOrImpossibleElevationEndsTheCommand) {
  for (int code : {126, 127, 1}) {
    const Elevation elevation{"/opt/ovalink/ovalink", false, fake_agent(code)};
    const auto installed = install(elevation, Json::object());
    ASSERT_FALSE(installed) << code;
    EXPECT_EQ(installed.error(), kNotCompleted);
    EXPECT_EQ(read_text(dir_.path() / "argv"), "/opt/ovalink/ovalink\nhost\ninstall\n--direct\n")
        << "no start after a refused install";
    const auto removed = runtime_.block_on(uninstall_host_autostart_with(elevation));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), kNotCompleted);
  }
  // An agent that is there but cannot be run is the system's failure, said as such.
  const auto unrunnable = dir_.path() / "agent-not-executable";
  std::ofstream(unrunnable) << "#!/bin/sh\nexit 0\n";
  const Elevation broken{"/opt/ovalink/ovalink", false, unrunnable.string()};
  const auto unstarted = install(broken, Json::object());
  ASSERT_FALSE(unstarted);
  EXPECT_TRUE(unstarted.error().starts_with("提权启动失败：")) << unstarted.error();

  const Elevation missing{"/opt/ovalink/ovalink", false, (dir_.path() / "no-agent").string()};

  // A name that does not resolve ends the command before anything runs.
  const GatewayResolver no_names = [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>(
        std::unexpected("no such name"));
  };
  const auto unresolved = runtime_.block_on(
      install_host_autostart_with(missing, Json{{"gateway", "gw.example:1"}}, no_names));
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().starts_with("网关域名无法解析：gw.example")) << unresolved.error();
}

// A desktop without the authentication agent: the user learns which program is missing,
// which package brings it and what a root terminal can run instead; nothing is started.
TEST_F(HostAutostartTest, AMissingAgentIsNamedWithThePackageThatBringsIt) {
  platform::RecordingProcessLauncher launcher;
  const std::string agent = (dir_.path() / "no-pkexec").string();
  const Elevation missing{"/opt/ovalink/ovalink", false, agent, &launcher};
  const std::string said =
      "未找到提权程序 pkexec（" + agent +
      "），无法取得管理员授权。请先安装：apt install pkexec（Debian 12；较早版本的软件包名为 "
      "policykit-1），或在终端以 root 身份运行：ovalink ";
  const auto installed = install(missing, Json{{"gateway", nullptr}});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), said + "host install --direct");
  const auto removed = runtime_.block_on(uninstall_host_autostart_with(missing));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), said + "host uninstall");
  EXPECT_TRUE(launcher.calls().empty()) << "no service start after a failed install";
}

}  // namespace
}  // namespace ov::desktop
