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
  /// A stand-in for the authentication agent: appends its arguments, writes `said` (shell
  /// words for printf) to standard error, ends with `code`.
  std::string fake_agent(int code, const std::string& said = "''") {
    const auto path = dir_.path() / "agent";
    std::filesystem::remove(dir_.path() / "argv");
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \""
                        << (dir_.path() / "argv").string() << "\"\nprintf " << said << " >&2\nexit "
                        << code << "\n";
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

// What pkexec (or the command it ran) said decides the answer: the person's refusal, a prompt
// that could not be shown (naming what is missing and the root command that does the same),
// or the command's own failure with its last line. Nothing is started after any of them.
TEST_F(HostAutostartTest, ARefusedOrImpossibleElevationEndsTheCommandSayingWhy) {
  const std::string no_polkit =
      "Error getting authority: Error initializing authority: Could not connect: No such file "
      "or directory";
  const std::string no_agent =
      "Error executing command as another user: No authentication agent found.";
  const std::string root_hint = "或在终端以 root 身份运行：ovalink host ";
  struct Case {
    int code;
    std::string said;  // on standard error, one shell word for printf
    std::string install_error;
    std::string uninstall_error;
  };
  const std::vector<Case> cases = {
      {126, "'Error executing command as another user: Request dismissed\\n'", kNotCompleted,
       kNotCompleted},
      {127,
       "'Error executing command as another user: Not authorized\\n\\nThis incident has been "
       "reported.\\n'",
       kNotCompleted, kNotCompleted},
      {127, "'" + no_polkit + "\\n'",
       "无法请求管理员授权：系统的授权服务 polkit 没有运行或无法连接（pkexec：" + no_polkit +
           "）。请让管理员启动它（systemctl start polkit；软件包 polkitd，需系统 D-Bus），" +
           root_hint + "install --direct",
       "无法请求管理员授权：系统的授权服务 polkit 没有运行或无法连接（pkexec：" + no_polkit +
           "）。请让管理员启动它（systemctl start polkit；软件包 polkitd，需系统 D-Bus），" +
           root_hint + "uninstall"},
      {127, "'" + no_agent + "\\n'",
       "无法请求管理员授权：桌面上没有运行 polkit 身份验证代理，没有人能回答授权提示（pkexec：" +
           no_agent + "）。请在桌面会话中启动一个身份验证代理，" + root_hint + "install --direct",
       "无法请求管理员授权：桌面上没有运行 polkit 身份验证代理，没有人能回答授权提示（pkexec：" +
           no_agent + "）。请在桌面会话中启动一个身份验证代理，" + root_hint + "uninstall"},
      {127, "'pkexec must be setuid root\\n'",
       "无法请求管理员授权（pkexec：pkexec must be setuid root）。请在终端以 root 身份运行："
       "ovalink host install --direct",
       "无法请求管理员授权（pkexec：pkexec must be setuid root）。请在终端以 root 身份运行："
       "ovalink host uninstall"},
      {127, "''",
       "无法请求管理员授权（退出码 127）。请在终端以 root 身份运行：ovalink host install --direct",
       "无法请求管理员授权（退出码 127）。请在终端以 root 身份运行：ovalink host uninstall"},
      // Authorised, and then the command itself failed: its last line says why.
      {1, "'ov-host 注册中\\n错误：无法写入 /var/lib/ovalink/services: Read-only file system\\n'",
       "以管理员身份运行 ovalink host install --direct 失败（退出码 1）：错误：无法写入 "
       "/var/lib/ovalink/services: Read-only file system",
       "以管理员身份运行 ovalink host uninstall 失败（退出码 1）：错误：无法写入 "
       "/var/lib/ovalink/services: Read-only file system"},
      {2, "''", "以管理员身份运行 ovalink host install --direct 失败（退出码 2）",
       "以管理员身份运行 ovalink host uninstall 失败（退出码 2）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    platform::RecordingProcessLauncher launcher;
    const Elevation elevation{"/opt/ovalink/ovalink", false, fake_agent(c.code, c.said), &launcher};
    const auto installed = install(elevation, Json::object());
    ASSERT_FALSE(installed) << c.code;
    EXPECT_EQ(installed.error(), c.install_error);
    EXPECT_EQ(read_text(dir_.path() / "argv"), "/opt/ovalink/ovalink\nhost\ninstall\n--direct\n")
        << "no start after a refused install";
    EXPECT_TRUE(launcher.calls().empty()) << "no service start after a failed install";
    const auto removed = runtime_.block_on(uninstall_host_autostart_with(elevation));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), c.uninstall_error);
  }

  // As root there is no prompt: a failure is the command's own.
  const auto program = dir_.path() / "failing-ovalink";
  std::ofstream(program) << "#!/bin/sh\necho '错误：服务登记失败' >&2\nexit 1\n";
  ::chmod(program.c_str(), 0755);
  const Elevation as_root{program, true, "/nonexistent/pkexec"};
  const auto failed = install(as_root, Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "以管理员身份运行 ovalink host install --direct 失败（退出码 1）：错误：服务登记失败");

  // A flood on standard error neither stalls the command nor is kept whole.
  const Elevation chatty{"/opt/ovalink/ovalink", false,
                         fake_agent(127,
                                    "'%s\\n' \"$(head -c 1000000 /dev/zero | tr '\\0' x)\" "
                                    "'Error getting authority: gone'")};
  const auto flooded = install(chatty, Json::object());
  ASSERT_FALSE(flooded);
  EXPECT_TRUE(flooded.error().starts_with(
      "无法请求管理员授权：系统的授权服务 polkit 没有运行或无法连接（pkexec：Error getting "
      "authority: gone）"))
      << flooded.error().substr(0, 200);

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
