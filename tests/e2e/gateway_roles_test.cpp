// The gateway roads as a person runs them: a real `ovalink gateway` with a database on
// loopback, users made with its administrative subcommands, a host registered through it,
// and controller processes that sign in, list, and reach the host through the bridge.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/e2e/ovalink_run.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/ports.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using ov::e2e::binary;
using ov::e2e::console_lines;
using ov::e2e::Ran;
using ov::testsupport::Child;
using ov::testsupport::Env;

constexpr const char* kGatewayPass = "gw-test-pass";
constexpr const char* kGatewayHostCode = "Ab3dEf7gHj9k";
constexpr std::uint32_t kGatewayHostDevice = 4343;

class GatewayRolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_.use();
    ASSERT_TRUE(ov::testing::fill_root(xvfb_.display(), 0, 0, 160, 120, 0x3070c0));
    for (const std::vector<std::string>& admin :
         {std::vector<std::string>{"user-add", "--name", "alice", "--password", "alice-pw"},
          {"user-add", "--name", "bob", "--password", "bob-pw"},
          {"grant", "--user", "alice", "--group", "default", "--level", "2"},
          {"grant", "--user", "bob", "--group", "default", "--level", "1"}}) {
      const Ran ran = gateway_admin(admin);
      ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
      std::smatch id;
      if (alice_id_.empty() && std::regex_search(ran.out, id, std::regex("#([0-9]+) alice"))) {
        alice_id_ = id[1];
      }
    }
    ASSERT_FALSE(alice_id_.empty());
    gateway_ = std::make_unique<Child>(
        binary(),
        std::vector<std::string>{"gateway", "--bind", gateway_addr(), "--token-pass", kGatewayPass,
                                 "--db", db()},
        env());
    ASSERT_TRUE(gateway_->wait_for("ov-gateway 运行中")) << gateway_->out() << gateway_->err();
  }

  Env env() const { return ov::e2e::roles_env(dir_.path()); }
  std::string db() const { return (dir_.path() / "gateway.db").string(); }
  std::string gateway_addr() const { return "127.0.0.1:" + std::to_string(gateway_port_); }

  Ran run(const std::vector<std::string>& args) {
    Child child(binary(), args, env());
    const int code = child.finish(60s);
    return {child.out(), child.err(), code};
  }
  Ran gateway_admin(std::vector<std::string> args) {
    args.insert(args.begin(), {"gateway", "--db", db()});
    return run(args);
  }
  /// A controller run with `before` (top-level options) ahead of `command`.
  Ran controller(std::vector<std::string> before, const std::vector<std::string>& command) {
    before.insert(before.begin(), {"controller", "--gateway", gateway_addr()});
    before.insert(before.end(), command.begin(), command.end());
    return run(before);
  }

  /// A host in relay mode behind the gateway, with its own identity (`shared` empty) or in
  /// the shared pass phrase mode; waits until the gateway took its registration.
  void start_host(std::optional<std::string> shared = std::nullopt) {
    std::vector<std::string> args = {"host",
                                     "--gateway",
                                     gateway_addr(),
                                     "--device-id",
                                     std::to_string(kGatewayHostDevice),
                                     "--listen-port",
                                     std::to_string(host_port_),
                                     "--discovery-port",
                                     std::to_string(ov::testsupport::free_udp_port())};
    if (shared) {
      args.insert(args.end(), {"--legacy-shared-token", *shared});
    } else {
      args.insert(args.end(), {"--password", kGatewayHostCode});
    }
    host_ = std::make_unique<Child>(binary(), args, env());
    ASSERT_TRUE(host_->wait_for("注册成功")) << host_->out() << host_->err();
  }

  /// Signs `user` in and returns the printed token.
  std::string login(const std::string& user, const std::string& password) {
    const Ran ran = controller({}, {"login", "--user", user, "--password", password});
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    std::smatch token;
    const std::string out = console_lines(ran.out);
    EXPECT_TRUE(std::regex_search(
        out, token,
        std::regex("登录成功，用户 token（7 天有效）：\n([0-9a-f]{64})\n后续命令使用：--auth-token "
                   "([0-9a-f]{64})\n")))
        << out;
    if (token.size() != 3) return {};
    EXPECT_EQ(token[1], token[2]);
    return token[1];
  }

  ov::testsupport::TempDir dir_;
  ov::testing::Xvfb xvfb_{320, 240};
  std::uint16_t gateway_port_ = ov::testsupport::free_tcp_port();
  /// The host's direct listener.
  std::uint16_t host_port_ = ov::testsupport::free_tcp_port();
  std::unique_ptr<Child> gateway_;
  std::unique_ptr<Child> host_;
  std::string alice_id_;
};

TEST_F(GatewayRolesTest, SignInListEchoAndStreamThroughTheBridgeThenAuditAndSessions) {
  start_host();
  const std::string token = login("alice", "alice-pw");
  ASSERT_FALSE(token.empty());
  const std::string device = std::to_string(kGatewayHostDevice);

  const Ran list = controller({"--auth-token", token}, {"list"});
  ASSERT_EQ(list.code, 0) << list.out << list.err;
  const std::string table = console_lines(list.out);
  EXPECT_TRUE(table.starts_with(
      "ID       名称                   分组           在线       观测地址\n" + device + "     "))
      << table;
  EXPECT_NE(table.find(" default      是        127.0.0.1:"), std::string::npos) << table;

  const Ran echo =
      controller({"--auth-token", token, "--password", kGatewayHostCode, "--no-session"},
                 {"connect", "--device", device});
  ASSERT_EQ(echo.code, 0) << echo.out << echo.err;
  EXPECT_EQ(console_lines(echo.out), "连接设备 " + device +
                                         "（网关桥接）...\n收到加密回复: host-echo[" + device +
                                         "]: hello from controller\n");

  // Long enough for a busy machine to start the encoder and still deliver pictures.
  const Ran stream =
      controller({"--auth-token", token, "--password", kGatewayHostCode, "--no-session"},
                 {"stream", "--device", device, "--secs", "8"});
  ASSERT_EQ(stream.code, 0) << stream.out << stream.err;
  const std::string block = console_lines(stream.out);
  EXPECT_TRUE(block.starts_with("连接设备 " + device +
                                "（网关桥接）并收流 8s @ 30fps...\n\n"
                                "==== 收流统计（网关桥接）====\n视频包:"))
      << block;
  EXPECT_EQ(block.find("解码帧数:" + std::string(17, ' ') + " 0\n"), std::string::npos) << block;

  const Ran audit = gateway_admin({"audit"});
  ASSERT_EQ(audit.code, 0) << audit.err;
  for (const char* action : {"login", "conn_req", "user_add", "grant"}) {
    EXPECT_NE(audit.out.find(action), std::string::npos) << action << "\n" << audit.out;
  }
  const Ran sessions = gateway_admin({"sessions"});
  ASSERT_EQ(sessions.code, 0) << sessions.err;
  // Both bridged sessions, the echo's and the stream's, are alice's, ended normally.
  const std::regex row("\n[0-9]+ +" + alice_id_ + " +" + device +
                       " +bridged +[0-9]+B +[0-9]+B +normal(?=\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(sessions.out.begin(), sessions.out.end(), row),
                          std::sregex_iterator()),
            2)
      << sessions.out;
}

TEST_F(GatewayRolesTest, AnObserverIsRefusedAndADisabledUsersTokenStopsAtOnce) {
  start_host();
  const std::string device = std::to_string(kGatewayHostDevice);
  const std::string observer = login("bob", "bob-pw");
  const Ran refused = controller({"--auth-token", observer, "--password", kGatewayHostCode},
                                 {"connect", "--device", device});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_EQ(refused.err, "错误：连接被拒：PERM_DENIED\n");

  const std::string token = login("alice", "alice-pw");
  const Ran before = controller({"--auth-token", token}, {"list"});
  EXPECT_NE(console_lines(before.out).find(device), std::string::npos) << before.out;
  const Ran disabled = gateway_admin({"user-disable", "--user-id", alice_id_});
  ASSERT_EQ(disabled.code, 0) << disabled.err;
  const Ran after = controller({"--auth-token", token}, {"list"});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(console_lines(after.out), "（无在线设备）\n");
  const Ran connect = controller({"--auth-token", token, "--password", kGatewayHostCode},
                                 {"connect", "--device", device});
  EXPECT_EQ(connect.code, 1) << connect.out;
  EXPECT_EQ(connect.err, "错误：连接被拒：PERM_DENIED\n");
}

// A database the gateway cannot read is no user without devices: the list fails and says
// so, the request is refused as busy, and both are served again once it reads.
TEST_F(GatewayRolesTest, AListOrRequestTheDatabaseCannotReadFailsUntilItReadsAgain) {
  start_host();
  const std::string device = std::to_string(kGatewayHostDevice);
  const std::string token = login("alice", "alice-pw");
  // A folder where the database's journal goes: the file can be neither read nor written.
  // Made between two of the gateway's transactions (one holds a journal while it runs).
  const std::filesystem::path journal = db() + "-journal";
  ASSERT_TRUE(ov::testsupport::eventually([&] {
    std::error_code ec;
    return std::filesystem::create_directory(journal, ec);
  }));
  const Ran unread = controller({"--auth-token", token}, {"list"});
  EXPECT_EQ(unread.code, 1) << unread.out;
  EXPECT_EQ(unread.err, "错误：IO 错误: early eof\n");
  EXPECT_EQ(console_lines(unread.out), "") << "no \"（无在线设备）\"";
  const Ran busy = controller({"--auth-token", token, "--password", kGatewayHostCode},
                              {"connect", "--device", device});
  EXPECT_EQ(busy.code, 1) << busy.out;
  EXPECT_EQ(busy.err, "错误：连接被拒：BUSY\n");

  ASSERT_TRUE(std::filesystem::remove(journal));
  const Ran read = controller({"--auth-token", token}, {"list"});
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_NE(console_lines(read.out).find(device), std::string::npos) << read.out;
}

/// The managed roads with a direct address that refuses: both fall back to the bridge and
/// say so. One credential serves gateway and host here: the shared pass phrase.
TEST_F(GatewayRolesTest, AutoRoadsFallBackToTheBridgeWhenTheDirectAddressRefuses) {
  start_host(std::string(kGatewayPass));
  const std::string device = std::to_string(kGatewayHostDevice);
  const std::string unreachable = "127.0.0.1:" + std::to_string(ov::testsupport::free_tcp_port());

  const Ran echo = controller({"--token-pass", kGatewayPass},
                              {"connect-auto", "--device", device, "--direct-addr", unreachable});
  ASSERT_EQ(echo.code, 0) << echo.out << echo.err;
  EXPECT_NE(echo.out.find("指定直连地址 " + unreachable + "，跳过发现直接探测..."),
            std::string::npos)
      << echo.out;
  EXPECT_NE(echo.out.find("直连握手失败（"), std::string::npos) << echo.out;
  EXPECT_NE(echo.out.find("），降级网关桥接"), std::string::npos) << echo.out;
  EXPECT_NE(echo.out.find("走网关桥接路径（" + gateway_addr() + "）..."), std::string::npos);
  const std::string lines = console_lines(echo.out);
  EXPECT_TRUE(std::regex_match(lines, std::regex("连接设备 " + device +
                                                 "（连接管理器：发现→直连→桥接降级）...\n"
                                                 "路径: P2 网关桥接（会话 [0-9]+）\n"
                                                 "收到加密回复: host-echo\\[" +
                                                 device + "\\]: hello auto\n")))
      << lines;

  const Ran stream =
      controller({"--token-pass", kGatewayPass},
                 {"stream-auto", "--device", device, "--direct-addr", unreachable, "--secs", "2"});
  ASSERT_EQ(stream.code, 0) << stream.out << stream.err;
  const std::string block = console_lines(stream.out);
  EXPECT_TRUE(std::regex_search(block, std::regex("^连接设备 " + device +
                                                  " 并托管收流 2s @ 30fps...\n"
                                                  "初始路径: P2 网关桥接（会话 [0-9]+）\n\n"
                                                  "==== 收流统计（P2 网关桥接）====\n视频包:")))
      << block;
}

/// A direct address that takes the connection and then says nothing: the probe gives it 2 s,
/// less than the handshake's own 5 s wait, and the bridge takes over.
TEST_F(GatewayRolesTest, AnAutoRoadGivesASilentDirectAddressTheProbeTimeThenTakesTheBridge) {
  start_host(std::string(kGatewayPass));
  const std::string device = std::to_string(kGatewayHostDevice);
  const ov::testsupport::HeldTcpPort silent;
  const std::string direct = "127.0.0.1:" + std::to_string(silent.port());
  const Ran echo = controller({"--token-pass", kGatewayPass},
                              {"connect-auto", "--device", device, "--direct-addr", direct});
  ASSERT_EQ(echo.code, 0) << echo.out << echo.err;
  EXPECT_NE(echo.out.find("直连探测超时，降级网关桥接"), std::string::npos) << echo.out;
  EXPECT_EQ(echo.out.find("直连握手失败（"), std::string::npos)
      << "the handshake's own wait ran out before the probe's: " << echo.out;
  EXPECT_NE(console_lines(echo.out).find("路径: P2 网关桥接（会话 "), std::string::npos)
      << echo.out;
}

/// The direct link of a managed stream breaks mid-stream (a proxy between controller and
/// host is cut): the receive rebuilds on the bridge and returns at once, so the stream is
/// asked for again there and goes on; the label counts the rebuild.
TEST_F(GatewayRolesTest, StreamAutoAsksForTheStreamAgainAfterARebuildInsideAReceive) {
  start_host(std::string(kGatewayPass));
  // Registered is not yet listening: on a busy machine the direct dial could come first.
  ASSERT_TRUE(host_->wait_for("直连监听 0.0.0.0:")) << host_->out() << host_->err();
  const std::string device = std::to_string(kGatewayHostDevice);
  ov::testsupport::TcpProxy proxy(host_port_);
  Child stream(binary(),
               {"controller", "--gateway", gateway_addr(), "--token-pass", kGatewayPass,
                "stream-auto", "--device", device, "--direct-addr",
                "127.0.0.1:" + std::to_string(proxy.port()), "--secs", "10"},
               env());
  ASSERT_TRUE(stream.wait_for("直连成功（会话", 30s)) << stream.out() << stream.err();
  // The picture flows over the direct link (the screen changes, so it keeps coming), then
  // the link breaks.
  std::uint32_t colour = 0x3070c0;
  const bool flowing = ov::testsupport::eventually(
      [&] {
        if (proxy.bytes_to_clients() > 20000) return true;
        colour += 0x0b1d2f;
        (void)ov::testing::fill_root(xvfb_.display(), 0, 0, 320, 240, colour & 0xffffff);
        std::this_thread::sleep_for(50ms);
        return false;
      },
      30s);
  ASSERT_TRUE(flowing) << proxy.bytes_to_clients() << " bytes\n" << stream.out();
  proxy.cut();

  ASSERT_EQ(stream.finish(60s), 0) << stream.out() << stream.err();
  const std::string out = stream.out();
  const auto resent = out.find("会话已重建（gen=1），重发 StreamStart");
  ASSERT_NE(resent, std::string::npos) << out;
  EXPECT_LT(out.find("桥接重建成功（会话"), resent) << out;
  EXPECT_EQ(out.find("会话已重建（gen=2）"), std::string::npos) << out;
  const std::string lines = console_lines(out);
  EXPECT_NE(lines.find("\n==== 收流统计（P1 直连 → 降级 P2 网关桥接（重建 1 次））====\n"),
            std::string::npos)
      << lines;
  // The stream went on over the bridge: the host's reports (every 2 s) kept coming.
  std::smatch reports;
  ASSERT_TRUE(std::regex_search(lines, reports, std::regex("被控端上报: +共 ([0-9]+) 条")))
      << lines;
  EXPECT_GE(std::stoi(reports[1]), 2) << lines;
}

}  // namespace
