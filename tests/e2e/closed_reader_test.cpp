// The long-running roles as the real `ovalink` runs them, with a console whose reader has gone:
// what they write there is lost, and they go on and end with their own exit code instead of
// being ended by SIGPIPE.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/ovalink_run.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

// A namespace of its own: the unity build puts this file beside the other command-line tests.
namespace closed_reader {
namespace {

using namespace std::chrono_literals;
using ov::e2e::binary;
using ov::testsupport::Child;
using ov::testsupport::Env;

enum class Stream { Out, Err };

struct Row {
  const char* role;
  std::vector<std::string> args;
  /// The stream closed, before the role writes there again.
  Stream closed;
  /// What the role says on standard output before that stream is closed; empty: it is
  /// closed at once.
  std::string ready;
  /// After the close: ends the role as its user would and returns the exit code.
  std::function<int(Child&)> end;
  int code;
};

TEST(ClosedReaderTest, TheLongRunningRolesOutliveAConsoleThatIsGone) {
  const ov::testsupport::TempDir dir;
  const std::uint16_t host_port = ov::testsupport::free_tcp_port();
  const auto finish = [](Child& role) { return role.finish(); };
  const Row rows[] = {
      // Once its banner is out, Ctrl+C makes it write its last line.
      {"gateway",
       {"gateway", "--bind", "127.0.0.1:" + std::to_string(ov::testsupport::free_tcp_port())},
       Stream::Out,
       "ov-gateway 运行中",
       [](Child& role) {
         role.interrupt();
         return role.finish();
       },
       0},
      // Its banner, then what it logs until it is stopped (once it listens, it takes the stop).
      {"host",
       {"host", "--listen-port", std::to_string(host_port), "--discovery-port",
        std::to_string(ov::testsupport::free_udp_port()), "--device-id", "4242"},
       Stream::Out,
       "",
       [&](Child& role) {
         EXPECT_TRUE(ov::testsupport::eventually(
             [&] { return ov::testsupport::tcp_port_taken(host_port); }, 20s));
         return role.stop();
       },
       0},
      // The identity's notice, then the error of a service started from a console.
      {"host --service", {"host", "--service"}, Stream::Err, "", finish, 1},
      // The error of a starter that finds no service.
      {"service start", {"service", "start"}, Stream::Err, "", finish, 1},
      // Where its log goes, then the error of a start without a display.
      {"desktop", {}, Stream::Err, "", finish, 101},
  };
  for (const Row& row : rows) {
    Env env = ov::e2e::roles_env(dir.path() / row.role);
    env["OV_SERVICE_ROOT"] = (dir.path() / row.role / "services").string();
    env["LOCALAPPDATA"] = (dir.path() / row.role / "local").string();
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    Child role(binary(), row.args, env);
    if (!row.ready.empty()) {
      ASSERT_TRUE(role.wait_for(row.ready)) << row.role << role.err();
    }
    if (row.closed == Stream::Out) {
      role.close_out();
    } else {
      role.close_err();
    }
    EXPECT_EQ(row.end(role), row.code) << row.role << ": ended by a signal?\n"
                                       << role.out() << role.err();
  }
}

}  // namespace
}  // namespace closed_reader
