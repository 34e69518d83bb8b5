// Every writer of host.json at once, each in its own process: the real host replacing its
// one-time code after each login with it, `host passwd` run again and again, and this
// process running the application's identity commands. Whatever the order, the last code
// `passwd` set is the one on file and the credential epoch only ever rises: no writer puts
// back a copy it read before another's change.

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "controller/connect/dial.h"
#include "desktop/identity/local_identity.h"
#include "identity/access_code.h"
#include "identity/host_identity.h"
#include "runtime/runtime.h"
#include "tests/support/child_process.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

namespace ov::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using identity::HostIdentity;
using testsupport::Child;

/// `host passwd` runs per stage: each one is a moment in which another writer may act.
constexpr int kPasswdRuns = 8;

/// Reads host.json over and over and remembers whether its epoch ever fell.
class EpochWatch {
 public:
  explicit EpochWatch(fs::path path)
      : thread_([this, path = std::move(path)](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            auto loaded = HostIdentity::load(path);
            if (loaded && *loaded) {
              const std::uint32_t epoch = (*loaded)->cred_epoch;
              if (epoch < highest_)
                fell_ = "epoch " + std::to_string(highest_) + " → " + std::to_string(epoch);
              highest_ = std::max(highest_, epoch);
            }
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  /// Stops watching; a description of the first fall seen, else empty.
  std::string stop() {
    thread_.request_stop();
    thread_.join();
    return fell_;
  }

 private:
  std::uint32_t highest_ = 0;
  std::string fell_;
  std::jthread thread_;
};

class IdentityWritersRaceTest : public ::testing::Test {
 protected:
  IdentityWritersRaceTest() {
    auto made = HostIdentity::generate(4242, std::string("Ab3dEf7gHj9k"));
    EXPECT_TRUE(
        made.identity.with_temp_code(std::nullopt, std::nullopt, true).identity.save(path_));
  }

  testsupport::Env env() const {
    return {{"ProgramData", (dir_.path() / "pd").string()},
            {"APPDATA", (dir_.path() / "ad").string()},
            // No service here: `passwd` writes the file itself.
            {"OV_SERVICE_ROOT", (dir_.path() / "services").string()},
            {"OV_HOST_IN_SESSION", std::nullopt},
            // Warnings only: nobody reads the host's output while the race runs.
            {"OV_LOG", "warn"},
            {"NO_COLOR", "1"}};
  }

  HostIdentity on_file() const {
    auto loaded = HostIdentity::load(path_);
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : HostIdentity{};
  }

  /// Runs `host passwd` kPasswdRuns times while `beside` runs on another thread (until the
  /// last run ended); then checks that the last code set is on file under the last epoch,
  /// that each run raised the epoch past the one before, and that no read saw it fall.
  void race_passwd_against(const std::function<void(const std::stop_token& done)>& beside) {
    EpochWatch watch(path_);
    // Stopped and joined however this ends.
    std::jthread other([&](const std::stop_token& done) { beside(done); });
    const std::regex changed(R"(访问码已更新（凭据纪元 (\d+) → (\d+)）)");
    std::string last_code;
    long last_epoch = 0;
    for (int run = 0; run < kPasswdRuns; ++run) {
      last_code = identity::generate_access_code();
      Child passwd(OV_OVALINK_PATH, {"host", "passwd", last_code}, env());
      ASSERT_EQ(passwd.finish(60s), 0) << passwd.out() << passwd.err();
      std::smatch epochs;
      ASSERT_TRUE(std::regex_search(passwd.out(), epochs, changed)) << passwd.out();
      const long before = std::stol(epochs[1]);
      const long after = std::stol(epochs[2]);
      EXPECT_EQ(after, before + 1);
      EXPECT_GT(after, last_epoch) << "run " << run << " went back to an older record";
      last_epoch = after;
      std::this_thread::sleep_for(20ms);
    }
    other.request_stop();
    other.join();
    EXPECT_EQ(watch.stop(), "") << "a writer put back an older record";
    const HostIdentity final = on_file();
    EXPECT_EQ(final.access_code, last_code) << "the last code set was written over";
    EXPECT_EQ(final.cred_epoch, static_cast<std::uint32_t>(last_epoch));
  }

  testsupport::TempDir dir_;
  fs::path path_ = dir_.path() / "pd" / "ovalink" / "host.json";
};

TEST_F(IdentityWritersRaceTest, TheLastCodeSetStaysAndEpochsOnlyRise) {
  const std::uint16_t port = testsupport::free_tcp_port();
  Child host(OV_OVALINK_PATH,
             {"host", "--listen-port", std::to_string(port), "--discovery-port",
              std::to_string(testsupport::free_udp_port())},
             env());
  ASSERT_TRUE(host.wait_for("ov-host 启动：")) << host.out() << host.err();

  // The host replaces its one-shot code after each login with it: log in again and again
  // with the code on file (a login refused because the code just changed is tried again).
  int logins = 0;
  race_passwd_against([&](const std::stop_token& done) {
    rt::Runtime runtime({.worker_threads = 2});
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    while (!done.stop_requested()) {
      const auto code = on_file().temp_access_code;
      if (!code) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      auto link = runtime.block_on(
          controller::connect_direct(at, *code, 4242, controller::HandshakeTiming{30s}));
      if (link) {
        ++logins;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
  });
  EXPECT_GT(logins, 0) << "the host never replaced its code";

  // The application's commands as the main page calls them: each reads, changes and writes.
  int commands = 0;
  race_passwd_against([&](const std::stop_token& done) {
    while (!done.stop_requested()) {
      EXPECT_TRUE(refresh_temp_password_at(path_));
      EXPECT_TRUE(local_identity_at(path_));
      ++commands;
      // A pause as between two clicks: the lock is no queue, and `passwd` must find it free.
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_GT(commands, 0);

  EXPECT_TRUE(host.running()) << host.out() << host.err();
  host.stop();
}

}  // namespace
}  // namespace ov::desktop
