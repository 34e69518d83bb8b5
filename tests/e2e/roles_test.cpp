// The host and controller roles as a person runs them: the real `ovalink` binary, a host
// process on loopback with its identity in a temp folder, and controller processes
// against it. Discovery runs only inside a private network namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/ovalink_run.h"
#include "tests/support/child_process.h"
#include "tests/support/host_under_test.h"
#include "tests/support/netns.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ov::e2e::binary;
using ov::e2e::console_lines;
using ov::e2e::Ran;
using ov::testsupport::Child;
using ov::testsupport::Env;

constexpr auto kWait = 20s;  // generous: sanitizer builds on a busy two-core machine
constexpr const char* kCode = "Ab3dEf7gHj9k";
constexpr std::uint32_t kDevice = 4242;
constexpr const char* kHint =
    "提示：免密会话可能已失效（被控端重启或访问码已更换），请用 --password <访问码> 重新验证";

/// An X display that refuses at once: X display number N is TCP port 6000 + N, and this
/// loopback port is held bound, never listening.
class RefusingDisplay {
 public:
  RefusingDisplay() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
        ntohs(at.sin_port) <= 6000) {
      throw std::runtime_error("no loopback port above 6000 to hold");
    }
    display_ = "127.0.0.1:" + std::to_string(ntohs(at.sin_port) - 6000);
  }
  ~RefusingDisplay() { ::close(fd_); }
  RefusingDisplay(const RefusingDisplay&) = delete;
  RefusingDisplay& operator=(const RefusingDisplay&) = delete;
  const std::string& display() const { return display_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string display_;
};

class RolesTest : public ::testing::Test {
 protected:
  Env env() const { return ov::e2e::roles_env(dir_.path()); }
  std::filesystem::path sessions_file() const {
    return dir_.path() / "ad" / "ov-controller" / "sessions.json";
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(listen_port_); }

  Ran run(const std::vector<std::string>& args) {
    Child child(binary(), args, env());
    const int code = child.finish();
    return {console_lines(child.out()), child.err(), code};
  }
  /// Starts a host on loopback ports and waits until its listener and discovery
  /// responder are bound.
  std::unique_ptr<Child> start_host(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"host", "--listen-port", std::to_string(listen_port_),
                                     "--discovery-port", std::to_string(discovery_port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto host = std::make_unique<Child>(binary(), args, env());
    EXPECT_TRUE(host->wait_for("发现服务监听")) << host->out() << host->err();
    return host;
  }
  std::unique_ptr<Child> start_known_host() {
    return start_host({"--device-id", std::to_string(kDevice), "--password", kCode});
  }
  Ran connect_direct(std::vector<std::string> before) {
    before.insert(before.end(),
                  {"connect-direct", "--addr", addr(), "--device", std::to_string(kDevice)});
    before.insert(before.begin(), "controller");
    return run(before);
  }
  /// What a shell script printed inside a network namespace of its own.
  struct Shell {
    int code = -1;
    std::string out;  ///< console lines (log lines left out)
    std::string err;
    bool no_namespace = false;  ///< the machine allows none (the test cannot run)
  };
  /// Runs `script` with sh inside a network namespace of its own; `$0` is the real binary,
  /// `$1`… are `args`. The script's exit code 97 says loopback could not be brought up.
  Shell in_private_network(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-n", "sh", "-c", script, binary()};
    all.insert(all.end(), args.begin(), args.end());
    Child shell("/usr/bin/unshare", all, env());
    Shell ran;
    ran.code = shell.finish(60s);
    ran.out = console_lines(shell.out());
    ran.err = shell.err();
    ran.no_namespace = ran.code == 97 || ran.err.find("unshare:") != std::string::npos;
    return ran;
  }
  std::string direct_line(bool saved_token) const {
    return "直连 " + addr() + "（设备 4242" + (saved_token ? "，免密会话" : "") + "）...\n";
  }

  ov::testsupport::TempDir dir_;
  std::uint16_t listen_port_ = ov::testsupport::free_tcp_port();
  std::uint16_t discovery_port_ = ov::testsupport::free_udp_port();
};

TEST_F(RolesTest, FirstRunCreatesTheIdentityThatShowPrints) {
  const Ran before = run({"host", "show"});
  EXPECT_EQ(before.code, 0);
  EXPECT_EQ(before.out, "未初始化：" + (dir_.path() / "pd" / "ovalink" / "host.json").string() +
                            "（首次运行 host / 打开 GUI 会自动生成）\n");

  auto host = start_host();
  EXPECT_TRUE(host->out().starts_with("首次运行已生成设备身份\n  本机 ID：")) << host->out();
  EXPECT_NE(host->out().find("，直连模式，不检查网关，直连 :" + std::to_string(listen_port_) +
                             "，发现 :" + std::to_string(discovery_port_) + "/udp，5000 kbps\n"),
            std::string::npos)
      << host->out();

  const Ran shown = run({"host", "show"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  // The code the notice showed is the one the file holds.
  const auto code_at = shown.out.find("访问码：");
  ASSERT_NE(code_at, std::string::npos) << shown.out;
  const std::string code = shown.out.substr(code_at + std::string("访问码：").size(), 12);
  EXPECT_NE(host->out().find("访问码：" + code), std::string::npos);
  for (const char* line : {"展示 ID：", "设备 ID：", "MAC 短码：", "MAC 指纹：", "凭据纪元：1\n",
                           "创建时间：", "更新时间：", "host.json：",
                           "更换访问码：`ovalink host passwd`（或 GUI「重置访问码」）\n"}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line;
  }
  host->stop();
}

TEST_F(RolesTest, AccessCodeLoginSavesATokenThatTheNextConnectUses) {
  auto host = start_known_host();

  const Ran first = connect_direct({"--password", kCode});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(first.out, direct_line(false) + "收到加密回复: host-echo[4242]: hello direct\n" +
                           "免密会话已保存：设备 4242（" + sessions_file().string() + "）\n");
  ASSERT_TRUE(std::filesystem::exists(sessions_file()));

  const Ran again = connect_direct({});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(again.out, direct_line(true) + "收到加密回复: host-echo[4242]: hello direct\n");

  const Ran wrong = connect_direct({"--password", "Wr0ng2345678"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("错误：握手 v2 认证失败"), std::string::npos) << wrong.err;
  EXPECT_EQ(wrong.err.find(kHint), std::string::npos) << "an access code gets no hint";
  host->stop();
}

TEST_F(RolesTest, PasswdRevokesARunningHoldAndTheTokenDies) {
  auto host = start_known_host();
  ASSERT_EQ(connect_direct({"--password", kCode}).code, 0);

  Child hold(binary(),
             {"controller", "hold", "--addr", addr(), "--device", std::to_string(kDevice)}, env());
  ASSERT_TRUE(hold.wait_for("已连接（凭据型：Session）。保持中...\n")) << hold.out() << hold.err();

  const Ran passwd = run({"host", "passwd"});
  ASSERT_EQ(passwd.code, 0) << passwd.err;
  EXPECT_TRUE(passwd.out.starts_with("访问码已更新（凭据纪元 1 → 2）\n")) << passwd.out;

  // The running host looks at host.json each second; how soon the hold hears of it also
  // depends on how busy the machine is, so only its arrival is checked.
  ASSERT_TRUE(hold.wait_for("收到 SessionRevoked：")) << hold.out() << hold.err();
  EXPECT_EQ(hold.finish(), 0);
  EXPECT_TRUE(
      hold.out().ends_with("收到 SessionRevoked：设备访问码已更新（host passwd），旧会话已终止\n"))
      << hold.out();

  const Ran stale = connect_direct({});
  EXPECT_EQ(stale.code, 1);
  EXPECT_EQ(stale.out, direct_line(true));
  EXPECT_TRUE(stale.err.starts_with("错误：握手 v2 认证失败")) << stale.err;
  EXPECT_TRUE(stale.err.ends_with(std::string("\n") + kHint + "\n")) << stale.err;
  host->stop();
}

TEST_F(RolesTest, TermEndsTheSessionsWithByeAndTheHostExitsZero) {
  auto host = start_known_host();
  Child hold(binary(),
             {"controller", "--password", kCode, "hold", "--addr", addr(), "--device",
              std::to_string(kDevice), "--secs", "20"},
             env());
  ASSERT_TRUE(hold.wait_for("保持中...\n")) << hold.out() << hold.err();

  EXPECT_EQ(host->stop(), 0) << host->out() << host->err();
  EXPECT_NE(host->out().find("停止接入并结束 1 个会话"), std::string::npos) << host->out();
  EXPECT_NE(host->out().find("主机已退出"), std::string::npos) << host->out();
  ASSERT_TRUE(hold.wait_for("会话消息：Bye，继续等待\n")) << hold.out() << hold.err();
  EXPECT_EQ(hold.finish(), 0);
}

TEST_F(RolesTest, AClosedStandardOutputDoesNotEndTheHost) {
  auto host = start_known_host();
  host->close_out();
  // Each login makes the host log lines into the closed pipe.
  for (int i = 0; i < 2; ++i) {
    const Ran ran = connect_direct({"--password", kCode});
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  }
  EXPECT_EQ(host->stop(), 0) << host->err();
}

TEST_F(RolesTest, ADirectHostWhosePortIsTakenEndsWithTheReason) {
  const ov::testsupport::HeldTcpPort taken(listen_port_);
  Child host(binary(),
             {"host", "--device-id", std::to_string(kDevice), "--password", kCode, "--listen-port",
              std::to_string(listen_port_), "--discovery-port", std::to_string(discovery_port_)},
             env());
  EXPECT_EQ(host.finish(kWait), 1) << host.out() << host.err();
  // No gateway was asked for, so none is mentioned; the taken port points at another host.
  const std::string in_use =
      "TCP " + std::to_string(listen_port_) + " 已被占用：可能已有另一个被控端（或其他程序）在运行";
  EXPECT_EQ(host.err(), "错误：直连模式下被控端无法被连接: " + in_use + "\n");
  EXPECT_EQ(host.out().find("直连模式：不检查中继网关"), std::string::npos) << host.out();

  // With a gateway the host goes on without its listener: the gateway is its way in.
  Child relay(binary(),
              {"host", "--gateway", "127.0.0.1:" + std::to_string(ov::testsupport::free_tcp_port()),
               "--listen-port", std::to_string(listen_port_), "--discovery-port",
               std::to_string(discovery_port_)},
              env());
  EXPECT_TRUE(relay.wait_for("直连监听启动失败（仅网关链路可用）：" + in_use))
      << relay.out() << relay.err();
  EXPECT_TRUE(relay.wait_for("中继模式：注册到网关")) << relay.out();
  EXPECT_TRUE(relay.running());
  EXPECT_EQ(relay.stop(), 0) << relay.err();
}

/// The video road end to end: the host captures a private X screen, encodes and streams;
/// the controller decodes for five seconds and prints its statistics.
TEST_F(RolesTest, StreamDirectDecodesTheHostsScreen) {
  ov::testing::Xvfb xvfb(320, 240);
  xvfb.use();
  ASSERT_TRUE(ov::testing::fill_root(xvfb.display(), 0, 0, 160, 120, 0x3070c0));
  auto host = start_known_host();

  const Ran ran = run({"controller", "--password", kCode, "stream-direct", "--addr", addr(),
                       "--device", std::to_string(kDevice), "--secs", "5"});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_TRUE(ran.out.starts_with("直连 " + addr() +
                                  "（设备 4242）并收流 5s @ 30fps...\n\n"
                                  "==== 收流统计（P1 直连）====\n视频包:"))
      << ran.out;
  const std::string decoded_label = "\n解码帧数:" + std::string(17, ' ') + " ";
  const auto at = ran.out.find(decoded_label);
  ASSERT_NE(at, std::string::npos) << ran.out;
  EXPECT_GT(std::stoull(ran.out.substr(at + decoded_label.size())), 0u) << ran.out;
  EXPECT_NE(ran.out.find("，含关键帧: true）\n"), std::string::npos) << ran.out;
  EXPECT_TRUE(ran.out.ends_with("免密会话已保存：设备 4242（" + sessions_file().string() + "）\n"))
      << ran.out;
  host->stop();
  xvfb.stop();
}

/// A host that keeps the connection and says nothing more (here: stopped once the stream
/// began, so it never reads the StreamStop) holds stream-direct neither past --secs nor past
/// its statistics.
TEST_F(RolesTest, StreamDirectEndsRightAfterItsStatisticsWhenTheHostFallsSilent) {
  ov::testing::Xvfb xvfb(320, 240);
  xvfb.use();
  auto host = start_known_host();
  Child stream(binary(),
               {"controller", "--password", kCode, "--no-session", "stream-direct", "--addr",
                addr(), "--device", std::to_string(kDevice), "--secs", "1"},
               env());
  ASSERT_TRUE(stream.wait_for("收到免密会话凭证", kWait)) << stream.out() << stream.err();
  ASSERT_EQ(::kill(host->pid(), SIGSTOP), 0);
  const bool printed = stream.wait_for("码率:", kWait);
  const auto printed_at = std::chrono::steady_clock::now();
  const int code = stream.finish(kWait);
  const auto exited_at = std::chrono::steady_clock::now();
  ::kill(host->pid(), SIGCONT);
  ASSERT_TRUE(printed) << stream.out() << stream.err();
  EXPECT_EQ(code, 0) << stream.out() << stream.err();
  EXPECT_NE(stream.out().find(" KB 码流 / 1."), std::string::npos)
      << "the receive outlasted --secs: " << stream.out();
  EXPECT_LT(exited_at - printed_at, 4s) << "it waited after its statistics";
  host->stop();
  xvfb.stop();
}

/// A host whose DISPLAY points at nothing says so once, at its start; a stream from it ends
/// when the host gives up capturing, the host's reason its last line (a Bye is no failure).
TEST_F(RolesTest, AHostWithoutAScreenSaysSoOnceAndAStreamFromItEndsWithTheReason) {
  const RefusingDisplay nowhere;
  Env host_env = env();
  host_env["DISPLAY"] = nowhere.display();
  Child host(binary(),
             {"host", "--device-id", std::to_string(kDevice), "--password", kCode, "--listen-port",
              std::to_string(listen_port_), "--discovery-port", std::to_string(discovery_port_)},
             host_env);
  const std::string warning = "无法捕获屏幕（DISPLAY=" + nowhere.display() +
                              "）：捕获初始化失败: 无法连接 X 显示；控制端收流将收不到画面";
  ASSERT_TRUE(host.wait_for(warning, kWait)) << host.out() << host.err();
  ASSERT_TRUE(host.wait_for("发现服务监听", kWait)) << host.out() << host.err();

  const Ran ran = run({"controller", "--password", kCode, "--no-session", "stream-direct", "--addr",
                       addr(), "--device", std::to_string(kDevice), "--secs", "60"});
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("\n解码帧数:" + std::string(17, ' ') + " 0\n"), std::string::npos)
      << ran.out;
  EXPECT_TRUE(ran.out.ends_with("）\n被控端未送出画面就结束了流：capture-stopped\n")) << ran.out;
  EXPECT_EQ(host.stop(), 0) << host.err();
  std::size_t warnings = 0;
  for (auto at = host.out().find(warning); at != std::string::npos;
       at = host.out().find(warning, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << host.out();
}

/// Inside a network namespace of its own (loopback only), where discovery may broadcast.
TEST_F(RolesTest, DiscoveryFindsTheHostInsideAPrivateNetwork) {
  const std::string script = R"(
    ip link set lo up || exit 97
    "$0" host --device-id 4242 --password Ab3dEf7gHj9k --listen-port "$1" --discovery-port "$2" \
      >"$3/host.log" 2>&1 &
    host=$!
    i=0
    until grep -q '发现服务监听' "$3/host.log"; do
      i=$((i+1)); [ $i -gt 400 ] && { kill $host; exit 98; }; sleep 0.05
    done
    "$0" controller --password Ab3dEf7gHj9k --discovery-port "$2" discover --wait-ms 500
    "$0" controller --password Wr0ng2345678 --discovery-port "$2" discover --wait-ms 300
    "$0" controller --password Ab3dEf7gHj9k --no-session --discovery-port "$2" connect-direct --device 4242
    rc=$?
    kill $host
    exit $rc
  )";
  const Shell shell = in_private_network(
      script,
      {std::to_string(listen_port_), std::to_string(discovery_port_), dir_.path().string()});
  if (shell.no_namespace) OV_NETNS_UNAVAILABLE("no private network namespace here: " << shell.err);
  ASSERT_EQ(shell.code, 0) << shell.out << shell.err;
  const std::string& out = shell.out;
  const std::string row = "4242     host-4242            127.0.0.1:" + std::to_string(listen_port_);
  EXPECT_NE(out.find("ID       名称                   直连地址           能力       来源\n" + row),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("（未发现设备）\n"), std::string::npos) << out;
  EXPECT_NE(out.find("未指定 --addr，UDP 发现设备 4242 ...\n直连 127.0.0.1:" +
                     std::to_string(listen_port_) +
                     "（设备 4242）...\n收到加密回复: host-echo[4242]: hello direct\n"),
            std::string::npos)
      << out;
}

/// What a host prints at its first run is a command line that works as printed, with the
/// display id and the options after the subcommand; a wrong check part is refused by the
/// host. Printed without --addr, it finds the host by discovery on the default ports: in a
/// private network namespace.
TEST_F(RolesTest, TheCommandTheFirstRunPrintsWorksAsPrinted) {
  const std::string script = R"(
    ip link set lo up || exit 97
    "$0" host >"$1/host.log" 2>&1 &
    host=$!
    i=0
    until grep -q '发现服务监听' "$1/host.log"; do
      i=$((i+1)); [ $i -gt 400 ] && { kill $host; exit 98; }; sleep 0.05
    done
    printed=$(sed -n 's/^  主控连接：ovalink //p' "$1/host.log")
    echo "printed: $printed"
    "$0" $printed
    echo "rc=$?"
    check=$(echo "$printed" | sed -E 's/.*--device [0-9]+-([0-9A-F]{6}).*/\1/')
    wrong=000000; [ "$check" = 000000 ] && wrong=FFFFFF
    "$0" $(echo "$printed" | sed -E "s/(--device [0-9]+-)[0-9A-F]{6}/\1$wrong/") --addr 127.0.0.1:43120
    echo "rc=$?"
    kill $host
  )";
  const Shell shell = in_private_network(script, {dir_.path().string()});
  if (shell.no_namespace) OV_NETNS_UNAVAILABLE("no private network namespace here: " << shell.err);
  ASSERT_EQ(shell.code, 0) << shell.out << shell.err;
  const std::string& out = shell.out;
  const auto printed_at = out.find("printed: controller connect-direct --device ");
  ASSERT_NE(printed_at, std::string::npos) << out;
  const auto first_rc = out.find("rc=");
  ASSERT_NE(first_rc, std::string::npos) << out;
  const std::string as_printed = out.substr(printed_at, first_rc - printed_at);
  EXPECT_NE(as_printed.find("未指定 --addr，UDP 发现设备 "), std::string::npos) << out;
  EXPECT_NE(as_printed.find("收到加密回复: host-echo["), std::string::npos) << out;
  EXPECT_NE(as_printed.find("免密会话已保存：设备 "), std::string::npos) << out;
  EXPECT_EQ(out.substr(first_rc, 5), "rc=0\n") << out << shell.err;
  // The wrong check part: the host refuses the handshake and says why.
  EXPECT_NE(out.find("rc=1\n", first_rc + 1), std::string::npos) << out;
  EXPECT_NE(shell.err.find("指纹不符"), std::string::npos) << shell.err;
  EXPECT_EQ(shell.err.find("unexpected argument"), std::string::npos) << shell.err;
}

}  // namespace
