// The host as a system service, as a machine owner runs it: the real `ovalink` binary
// registers the service in a private registry, the starter runs it, the service keeps a host
// in the session that a private Xvfb plays, and `host passwd` reaches that host through its
// access-code socket. Every process is started here and ended by its pid.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service/local_socket.h"
#include "tests/e2e/ovalink_run.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/logged_process.h"
#include "tests/support/ports.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

// A namespace of its own: the unity build puts this file beside the other command-line tests.
namespace service_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ov::e2e::binary;
using ov::e2e::console_lines;
using ov::e2e::Ran;
using ov::testsupport::Child;
using ov::testsupport::Env;
using ov::testsupport::eventually;
using ov::testsupport::read_text;

constexpr auto kSlow = 60s;  // sanitizer builds on a busy machine: a launch may be retried
constexpr const char* kCode = "Ab3dEf7gHj9k";
constexpr const char* kNewCode = "Nw2345678abc";

bool process_gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

class ServiceE2eTest : public ::testing::Test {
 protected:
  Env env() const {
    Env e = ov::e2e::roles_env(dir_.path());
    e["OV_SERVICE_ROOT"] = (dir_.path() / "services").string();
    e["OV_SYSTEMD_ROOT"] = (dir_.path() / "sysroot").string();
    e["OV_RUN_DIR"] = (dir_.path() / "run").string();
    e["OV_CONSOLE_SESSION_FILE"] = (dir_.path() / "session").string();
    e["OV_SERVICE_CONTROL_FD"] = std::nullopt;
    return e;
  }
  Ran run(const std::vector<std::string>& args, Env extra = {},
          std::chrono::seconds limit = Child::kWait) {
    Env e = env();
    for (auto& [name, value] : extra) e[name] = value;
    Child child(binary(), args, e);
    const int code = child.finish(limit);
    return {console_lines(child.out()), child.err(), code};
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(listen_port_); }
  Ran connect(const std::string& code) {
    return run({"controller", "--password", code, "--no-session", "connect-direct", "--addr",
                addr(), "--device", "4242"});
  }
  void set_session(std::uint32_t id, const std::string& display) {
    std::ofstream(dir_.path() / "session.tmp") << "id=" << id << "\ndisplay=" << display << "\n";
    std::filesystem::rename(dir_.path() / "session.tmp", dir_.path() / "session");
  }
  std::filesystem::path log_file() const { return dir_.path() / "pd" / "ovalink" / "ov-host.log"; }
  std::filesystem::path identity() const { return dir_.path() / "pd" / "ovalink" / "host.json"; }
  std::string state() const { return read_text(dir_.path() / "services" / "ov-host" / "state"); }
  /// The hosts the launcher started, in order: (session id, pid).
  std::vector<std::pair<std::uint32_t, pid_t>> launches() const {
    std::vector<std::pair<std::uint32_t, pid_t>> found;
    const std::string text = read_text(log_file());
    const std::string head = "已在控制台会话 ";
    for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      const auto pid_at = text.find(" 启动被控 pid=", at);
      const auto end = text.find('\n', pid_at);
      if (pid_at == std::string::npos || end == std::string::npos) break;
      found.emplace_back(std::stoul(text.substr(at + head.size())),
                         std::stoi(text.substr(pid_at + std::string(" 启动被控 pid=").size())));
    }
    return found;
  }
  std::vector<std::string> install_args() const {
    return {"host",
            "install",
            "--direct",
            "--listen-port",
            std::to_string(listen_port_),
            "--discovery-port",
            std::to_string(discovery_port_),
            "--device-id",
            "4242",
            "--password",
            kCode};
  }

  ov::testsupport::TempDir dir_;
  std::uint16_t listen_port_ = ov::testsupport::free_tcp_port();
  std::uint16_t discovery_port_ = ov::testsupport::free_udp_port();
};

TEST_F(ServiceE2eTest, InstalledServiceKeepsOneHostInTheConsoleSessionUntilStopped) {
  ov::testing::Xvfb first(320, 240);
  ov::testing::Xvfb second(320, 240);
  set_session(1, first.display());

  const Ran installed = run(install_args());
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  // The firewall step reports nothing: no log line reaches the console.
  EXPECT_EQ(installed.err, "");
  const std::string launch = "host --direct --listen-port " + std::to_string(listen_port_) +
                             " --discovery-port " + std::to_string(discovery_port_) +
                             " --device-id 4242 --service";
  EXPECT_TRUE(
      installed.out.starts_with("service registered: ov-host (auto start, LocalSystem)\n"
                                "start with: systemctl start ov-host\n"
                                "launch arguments: " +
                                launch + "\n"))
      << installed.out;
  const auto unit = dir_.path() / "sysroot" / "etc/systemd/system/ov-host.service";
  EXPECT_NE(installed.out.find("systemd unit: " + unit.string() + "\n"), std::string::npos);
  EXPECT_NE(read_text(unit).find("Type=simple\n"), std::string::npos);
  // The code went into host.json, once, and nowhere into the registry.
  EXPECT_EQ(read_text(dir_.path() / "services" / "ov-host" / "service.json").find(kCode),
            std::string::npos);
  const std::string installed_identity = read_text(identity());
  ASSERT_NE(installed_identity.find("\"cred_epoch\": 1"), std::string::npos) << installed_identity;

  Child starter(binary(), {"service", "start"}, env());
  ASSERT_TRUE(eventually([&] { return state() == "4\n"; }, kSlow)) << state() << starter.err();
  ASSERT_TRUE(eventually([&] { return launches().size() == 1; }, kSlow)) << read_text(log_file());
  EXPECT_EQ(launches()[0].first, 1u);
  const auto launched_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return connect(kCode).code == 0; }, kSlow));
  std::cout << "first answer after " << (Clock::now() - launched_at) / 1ms << " ms\n";

  // A host that dies is replaced. On a loaded machine the first launch may have ended
  // before it answered (the launcher then retried it): the host to end is the last one
  // launched, the one that answered.
  const auto answered = launches();
  const pid_t answering_pid = answered.back().second;
  ASSERT_EQ(::kill(answering_pid, SIGKILL), 0) << read_text(log_file()) << starter.err();
  const auto killed_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return launches().size() == answered.size() + 1; }, kSlow));
  // At the launcher's next look (each second), not after a pause: a host that ran for a
  // while is relaunched at once; the slack is for a loaded machine.
  const auto relaunch = Clock::now() - killed_at;
  EXPECT_LT(relaunch, 5s) << relaunch / 1ms << " ms";
  EXPECT_NE(launches().back().second, answering_pid);
  ASSERT_TRUE(eventually([&] { return connect(kCode).code == 0; }, kSlow));

  // Another session takes the console: the host moves there.
  const auto before_move = launches();
  set_session(2, second.display());
  ASSERT_TRUE(eventually([&] { return launches().size() == before_move.size() + 1; }, kSlow));
  const auto [moved_session, moved_pid] = launches().back();
  EXPECT_EQ(moved_session, 2u);
  EXPECT_TRUE(process_gone(before_move.back().second)) << "the old host was not ended";
  ASSERT_TRUE(eventually([&] { return connect(kCode).code == 0; }, kSlow));
  EXPECT_EQ(read_text(identity()), installed_identity)
      << "a service start or relaunch rewrote the identity";

  // The running service takes a new code through the access-code socket.
  Child hold(binary(),
             {"controller", "--password", kCode, "--no-session", "hold", "--addr", addr(),
              "--device", "4242", "--secs", "30"},
             env());
  ASSERT_TRUE(hold.wait_for("保持中...\n")) << hold.out() << hold.err();
  const Ran changed = run({"host", "passwd", "--password", kNewCode});
  ASSERT_EQ(changed.code, 0) << changed.err;
  EXPECT_TRUE(changed.out.starts_with("OK epoch=2\n  设备：4242-")) << changed.out;
  EXPECT_NE(changed.out.find("  生效：服务已即时热载（凭据纪元 1 → 新纪元），无需等待轮询\n"),
            std::string::npos);
  EXPECT_EQ(changed.err, "");
  // The reply above says the host took the code at once, not at its next look at
  // host.json; the revocation follows from it, as soon as the machine allows.
  ASSERT_TRUE(hold.wait_for("收到 SessionRevoked：", kSlow)) << hold.out() << hold.err();
  EXPECT_EQ(hold.finish(), 0);
  EXPECT_NE(connect(kCode).code, 0) << "the old code still works";
  EXPECT_EQ(connect(kNewCode).code, 0);

  const std::string before = read_text(identity());
  const Ran invalid = run({"host", "passwd", "--password", "short"});
  EXPECT_EQ(invalid.code, 0);
  EXPECT_EQ(invalid.out, "ERR 访问码非法（需 12 位，字符集不含 0/O/1/I/l）\n");
  EXPECT_EQ(read_text(identity()), before);

  // Stop: "stopped" only once the host is gone. ("stop pending" comes first, but it lasts only
  // as long as the host takes to end, often less than one look at the state file.)
  Ran stop{};
  std::thread stopper([&] { stop = run({"service", "stop"}); });
  std::vector<std::string> seen;
  bool host_gone_when_stopped = false;
  const bool stopped = eventually(
      [&] {
        const std::string now = state();
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        if (now != "1\n") return false;
        host_gone_when_stopped = process_gone(moved_pid);
        return true;
      },
      kSlow);
  stopper.join();
  ASSERT_TRUE(stopped) << state();
  EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
  EXPECT_TRUE(host_gone_when_stopped);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "4\n") +
                std::count(seen.begin(), seen.end(), "3\n") +
                std::count(seen.begin(), seen.end(), "1\n"),
            static_cast<std::ptrdiff_t>(seen.size()))
      << "only running, stop pending and stopped are reported";
  EXPECT_EQ(starter.finish(kSlow), 0) << starter.err();
  // A launch retried on a loaded machine is no cover for a host that crashed.
  EXPECT_FALSE(ov::testsupport::shows_sanitizer_report(starter.err())) << starter.err();

  const Ran removed = run({"host", "uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "service removed: ov-host\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "services" / "ov-host"));
  EXPECT_FALSE(std::filesystem::exists(unit));
}

TEST_F(ServiceE2eTest, AFirstRunUnderTheServiceKeepsTheCodeOutOfItsPrivateLog) {
  ov::testing::Xvfb screen(320, 240);
  set_session(1, screen.display());
  ASSERT_EQ(run({"host", "install", "--direct", "--listen-port", std::to_string(listen_port_),
                 "--discovery-port", std::to_string(discovery_port_)})
                .code,
            0);
  Child starter(binary(), {"service", "start"}, env());
  ASSERT_TRUE(eventually([&] { return launches().size() == 1; }, kSlow)) << starter.err();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(identity()); }, kSlow));
  // The service created the identity and showed its code on its standard error only.
  ASSERT_TRUE(
      eventually([&] { return read_text(identity()).find("access_code") != std::string::npos; }));
  const std::string stored = read_text(identity());
  const auto code_at = stored.find("\"access_code\": \"");
  ASSERT_NE(code_at, std::string::npos);
  const std::string code = stored.substr(code_at + 16, 12);
  const Ran interrogated = run({"service", "interrogate"});
  EXPECT_EQ(interrogated.code, 0) << interrogated.err;
  EXPECT_EQ(interrogated.out, "ov-host: control 4 answered 0, state running\n");
  EXPECT_EQ(::kill(starter.pid(), SIGTERM), 0) << "systemd's stop";
  EXPECT_EQ(starter.finish(kSlow), 0) << starter.err();
  EXPECT_NE(starter.err().find(code), std::string::npos) << "the console never saw the code";
  const std::string log = read_text(log_file());
  EXPECT_NE(log.find("首次运行已生成设备身份"), std::string::npos) << log;
  EXPECT_EQ(log.find(code), std::string::npos) << "the log holds the access code";
  EXPECT_EQ(ov::testsupport::mode_bits(log_file()), 0600u);
  EXPECT_EQ(ov::testsupport::mode_bits(log_file().parent_path()), 0700u);
  EXPECT_EQ(run({"host", "uninstall"}).code, 0);
}

TEST_F(ServiceE2eTest, ServiceFromAConsoleFailsAtTheDispatcherWithTheIdentityMade) {
  const Ran ran = run({"host", "--service"});
  EXPECT_EQ(ran.code, 1);
  const auto at = ran.err.find("错误：service dispatcher failed: ");
  ASSERT_NE(at, std::string::npos) << ran.err;
  EXPECT_TRUE(ran.err.ends_with("\n"));
  EXPECT_EQ(std::count(ran.err.begin() + at, ran.err.end(), '\n'), 1) << ran.err;
  EXPECT_TRUE(std::filesystem::exists(identity())) << "the identity was not created";
  EXPECT_EQ(ran.out, "");

  const Ran uninstalled = run({"host", "uninstall"});
  EXPECT_EQ(uninstalled.code, 1);
  EXPECT_EQ(uninstalled.err, "错误：IO error in winapi call: 指定的服务未安装：ov-host\n");
  EXPECT_EQ(uninstalled.out, "");
}

/// The access-code socket of a host in the session, spoken to directly.
class AccessSocketTest : public ServiceE2eTest {
 protected:
  std::unique_ptr<Child> start_in_session() {
    Env e = env();
    e["OV_HOST_IN_SESSION"] = "1";
    auto host = std::make_unique<Child>(
        binary(),
        std::vector<std::string>{"host", "--listen-port", std::to_string(listen_port_),
                                 "--discovery-port", std::to_string(discovery_port_), "--device-id",
                                 "4242", "--password", kCode},
        e);
    EXPECT_TRUE(host->wait_for("发现服务监听")) << host->out() << host->err();
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket()); }, kSlow));
    return host;
  }
  std::filesystem::path socket() const { return dir_.path() / "run" / "ovalink-host"; }
  /// Sends `request` and returns the reply ("<none>" when the server closed without one).
  std::string exchange(const std::string& request) {
    auto fd = ov::platform::connect_local(socket());
    if (!fd) return "<connect failed>";
    if (!ov::platform::send_message(fd->get(), request)) return "<send failed>";
    auto reply = ov::platform::receive_message(fd->get(), 512, std::chrono::milliseconds(10000));
    if (!reply) return "<" + reply.error().display() + ">";
    return reply->ended ? "<none>" : reply->text;
  }
};

TEST_F(AccessSocketTest, RequestsAreParsedAsWrittenAndOnlyRootIsServed) {
  auto host = start_in_session();
  const std::string invalid = "ERR 访问码非法（需 12 位，字符集不含 0/O/1/I/l）\n";
  struct Row {
    std::string request;
    std::string reply;
  };
  const std::string unchanged = read_text(identity());
  const Row refused[] = {
      {"passwd Nw2345678abc\n", "ERR unknown command\n"},
      {"PASSWD\tNw2345678abc\n", "ERR unknown command\n"},
      {"PASSWD\n", "ERR unknown command\n"},
      {"PASSWD Nw2345678ab0\n", invalid},
      {"PASSWD " + std::string(600, 'a') + "\n", "<none>"},
  };
  for (const Row& row : refused) EXPECT_EQ(exchange(row.request), row.reply) << row.request;
  EXPECT_EQ(read_text(identity()), unchanged);

  // A client that says nothing is dropped after five seconds; the next one is served.
  auto silent = ov::platform::connect_local(socket());
  ASSERT_TRUE(silent);
  const Row accepted[] = {{"PASSWD Nw2345678abc\r\n", "OK epoch=2\n"},
                          {"PASSWD   Nw2345678abd\n", "OK epoch=3\n"}};
  const auto waited = Clock::now();
  for (const Row& row : accepted) EXPECT_EQ(exchange(row.request), row.reply) << row.request;
  EXPECT_GE(Clock::now() - waited, 4s) << "the silent client was not waited for";
  EXPECT_LT(Clock::now() - waited, 10s);

  // Somebody other than root who reaches the socket is refused by its credentials.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket().parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
  const std::string before = read_text(identity());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string reply = exchange("PASSWD Nw2345678abe\n");
    // Refused: closed before the request was read (the send may fail) or without a reply.
    const bool answered = reply.starts_with("OK") || reply.starts_with("ERR");
    ::_exit(reply == "<connect failed>" ? 4 : answered ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "as nobody: 3 no setuid, 4 no connect, 5 served";
  EXPECT_EQ(read_text(identity()), before);
  EXPECT_TRUE(eventually([&] { return host->wait_for("拒绝非 root 客户端（uid=65534", 100ms); }));
  EXPECT_EQ(host->stop(), 0) << host->err();
}

// A `passwd` queued behind clients that say nothing gives up and writes the file itself; its
// request, reached later, is not applied a second time (which would raise the epoch again and
// could bring back a code changed since).
TEST_F(AccessSocketTest, APasswdThatGaveUpIsNotAppliedWhenItsTurnComes) {
  auto host = start_in_session();
  std::filesystem::create_directories(dir_.path() / "services" / "ov-host");
  std::ofstream(dir_.path() / "services" / "ov-host" / "state") << "4\n";
  // Clients that say nothing hold the server for five seconds each. Three are queued first
  // and one more each second while `passwd` starts (which takes seconds on a loaded
  // machine), so at least three are ahead of it: longer than a client waits for its reply.
  std::vector<ov::platform::UniqueFd> silent;
  std::mutex silent_lock;
  const auto queue_silent = [&] {
    auto fd = ov::platform::connect_local(socket());
    const std::lock_guard hold(silent_lock);
    if (fd) silent.push_back(std::move(*fd));
    return fd.has_value();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_silent());
  std::atomic<bool> passwd_done = false;
  std::thread feeder([&] {
    for (int i = 0; i < 9 && !passwd_done; ++i) {
      std::this_thread::sleep_for(1s);
      if (!passwd_done) (void)queue_silent();
    }
  });
  // It waits out its reply (10 s) on top of its start: more than the usual limit when busy.
  const Ran ran = run({"host", "passwd", "--password", kNewCode}, {}, 60s);
  passwd_done = true;
  feeder.join();
  {
    // Closed, the silent ones are passed over at once and the server reaches the request.
    const std::lock_guard hold(silent_lock);
    silent.clear();
  }
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err, "命名管道通道不可用（deadline has elapsed），回退本地写盘\n");
  EXPECT_TRUE(ran.out.starts_with("访问码已更新（凭据纪元 1 → 2）\n")) << ran.out;

  ASSERT_TRUE(host->wait_for("命名管道服务轮次失败：客户端已放弃等待，请求未应用", 30s))
      << host->out();
  const std::string now = read_text(identity());
  EXPECT_NE(now.find("\"cred_epoch\": 2,"), std::string::npos) << now;
  EXPECT_NE(now.find(kNewCode), std::string::npos) << now;
  EXPECT_EQ(host->stop(), 0) << host->err();
}

TEST_F(ServiceE2eTest, PasswdFallsBackToTheFileWhenTheServiceHasNoSocket) {
  ASSERT_EQ(run({"host", "--password", kCode, "--device-id", "4242", "--service"}).code, 1);
  std::filesystem::create_directories(dir_.path() / "services" / "ov-host");
  std::ofstream(dir_.path() / "services" / "ov-host" / "state") << "4\n";
  const Ran ran = run({"host", "passwd", "--password", kNewCode});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(ran.err.starts_with("命名管道通道不可用（connect ")) << ran.err;
  EXPECT_TRUE(ran.err.ends_with("），回退本地写盘\n")) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("访问码已更新（凭据纪元 1 → 2）\n")) << ran.out;
}

}  // namespace
}  // namespace service_e2e
