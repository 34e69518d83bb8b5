// Every writer of host.json at once, each in its own process: the real host replacing its
// one-time code after each login with it, `host passwd` run again and again, and this
// process running the application's identity commands. Whatever the order, the last code
// `passwd` set is the one on file and the credential epoch only ever rises: no writer puts
// back a copy it read before another's change.

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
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

  /// Records that `code` became the long-lived code under `epoch`.
  void note_set(std::uint32_t epoch, const std::string& code) {
    std::lock_guard lock(set_mutex_);
    set_codes_.emplace_back(epoch, code);
  }

  /// Runs `host passwd` kPasswdRuns times while `beside` runs on another thread (until the
  /// last run ended); then checks that every code set got an epoch of its own, that the
  /// code set under the highest one is on file under it, and that no read saw the epoch fall.
  void race_passwd_against(const std::function<void(const std::stop_token& done)>& beside) {
    EpochWatch watch(path_);
    // Stopped and joined however this ends.
    std::jthread other([&](const std::stop_token& done) { beside(done); });
    const std::regex changed(R"(访问码已更新（凭据纪元 (\d+) → (\d+)）)");
    for (int run = 0; run < kPasswdRuns; ++run) {
      const std::string code = identity::generate_access_code();
      Child passwd(OV_OVALINK_PATH, {"host", "passwd", "--password", code}, env());
      ASSERT_EQ(passwd.finish(60s), 0) << passwd.out() << passwd.err();
      std::smatch epochs;
      ASSERT_TRUE(std::regex_search(passwd.out(), epochs, changed)) << passwd.out();
      const auto after = static_cast<std::uint32_t>(std::stoul(epochs[2]));
      EXPECT_EQ(after, std::stoul(epochs[1]) + 1);
      note_set(after, code);
      std::this_thread::sleep_for(20ms);
    }
    other.request_stop();
    other.join();
    EXPECT_EQ(watch.stop(), "") << "a writer put back an older record";

    std::map<std::uint32_t, std::string> by_epoch;
    for (const auto& [epoch, code] : std::exchange(set_codes_, {})) {
      EXPECT_TRUE(by_epoch.emplace(epoch, code).second)
          << "two codes were set under epoch " << epoch << ": one writer read a stale record";
    }
    ASSERT_FALSE(by_epoch.empty());
    const HostIdentity final = on_file();
    EXPECT_EQ(final.cred_epoch, by_epoch.rbegin()->first);
    EXPECT_EQ(final.access_code, by_epoch.rbegin()->second) << "the last code set was lost";
  }

  testsupport::TempDir dir_;
  fs::path path_ = dir_.path() / "pd" / "ovalink" / "host.json";
  std::mutex set_mutex_;
  std::vector<std::pair<std::uint32_t, std::string>> set_codes_;
};

TEST_F(IdentityWritersRaceTest, TheLastCodeSetStaysAndEpochsOnlyRise) {
  const std::uint16_t port = testsupport::free_tcp_port();
  Child host(OV_OVALINK_PATH,
             {"host", "--listen-port", std::to_string(port), "--discovery-port",
              std::to_string(testsupport::free_udp_port())},
             env());
  ASSERT_TRUE(host.wait_for("ov-host 启动：")) << host.out() << host.err();

  {
    SCOPED_TRACE("a host renewing its one-time code, the application setting long-lived codes");
    // The host replaces its one-shot code after each login with it: log in again and again
    // with the code on file (a login refused because the code just changed is tried again).
    // No code may let anyone in twice: a spent code put back on file would.
    std::set<std::string> spent;
    std::string reused;
    race_passwd_against([&](const std::stop_token& done) {
      std::jthread app([&](const std::stop_token& app_done) {
        while (!app_done.stop_requested()) {
          auto answer = reset_local_password_at(path_, identity::generate_access_code());
          ASSERT_TRUE(answer) << answer.error();
          note_set((*answer)["cred_epoch"].get<std::uint32_t>(),
                   (*answer)["access_code"].get<std::string>());
          ASSERT_TRUE(local_identity_at(path_));
          // A pause as between two clicks: the lock is no queue, and others must find it free.
          std::this_thread::sleep_for(5ms);
        }
      });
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
        if (!link) {
          std::this_thread::sleep_for(10ms);
        } else if (!spent.insert(*code).second) {
          reused = *code;
        }
      }
    });
    EXPECT_GT(spent.size(), 0u) << "the host never replaced its code";
    EXPECT_EQ(reused, "") << "a spent one-time code let a controller in again";
  }

  {
    SCOPED_TRACE("the application renewing its temporary code");
    race_passwd_against([&](const std::stop_token& done) {
      while (!done.stop_requested()) {
        ASSERT_TRUE(refresh_temp_password_at(path_));
        ASSERT_TRUE(local_identity_at(path_));
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  EXPECT_TRUE(host.running()) << host.out() << host.err();
  host.stop();
}

}  // namespace
}  // namespace ov::desktop
