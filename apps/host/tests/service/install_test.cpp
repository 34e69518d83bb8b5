/*
 * Tests installing and removing the ov-host service: the filter for install words, the launch
 * arguments, the systemd unit text, and registration with or without a systemd root. A
 * ServiceTarget holds the registry directory, an optional unit root and the executable path.
 * Without a unit root only the registry entry is written; with one, the unit file and its
 * multi-user.target.wants link are written too. Removal must wait for a running starter to record
 * its final state before the entry is deleted.
 */
#include "host/service/install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service/local_socket.h"
#include "platform/service/service_registry.h"
#include "platform/service/service_state.h"
#include "tests/support/scoped_state.h"

namespace ov::host {
namespace {

using testsupport::mode_bits;
using testsupport::ScratchDir;
using LaunchWords = std::vector<std::string>;

// Only exact lowercase matches are dropped; case variants, padding, prefixes, a single dash and
// the empty word are kept.
TEST(InstallTest, TheFilterDropsExactlyTheFourWords) {
  for (const char* word : {"install", "uninstall", "--install", "--uninstall"}) {
    EXPECT_EQ(install_argument_filter(word), ArgumentVerdict::Drop) << word;
  }
  for (const char* word :
       {"Install", "INSTALL", "install ", "installer", "-install", "host", "--service", ""}) {
    EXPECT_EQ(install_argument_filter(word), ArgumentVerdict::Keep) << word;
  }
}

// The first bare install or uninstall is dropped and --service is appended, while a word that is
// an option's value stays. --password is removed together with its value, even when that value is
// "install".
TEST(InstallTest, LaunchArgumentsLoseTheSubcommandAndThePasswordNeverAValue) {
  struct Row {
    LaunchWords raw;
    LaunchWords launch;
  };
  const Row rows[] = {
      {{"host", "install", "--direct"}, {"host", "--direct", "--service"}},
      {{"host", "--direct", "install"}, {"host", "--direct", "--service"}},
      // An option's value equal to a filtered word is a value, not the subcommand.
      {{"host", "--name", "install", "install"}, {"host", "--name", "install", "--service"}},
      {{"host", "install", "--name", "uninstall"}, {"host", "--name", "uninstall", "--service"}},
      {{"host", "install", "--listen-port", "5000", "--gateway", "127.0.0.1:42117"},
       {"host", "--listen-port", "5000", "--gateway", "127.0.0.1:42117", "--service"}},
      // The code goes into host.json at install; the service never carries it.
      {{"host", "--password", "Ab3dEf7gHj9k", "install", "--direct"},
       {"host", "--direct", "--service"}},
      {{"host", "install", "--password", "install"}, {"host", "--service"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(service_launch_arguments(row.raw), row.launch) << row.raw.size();
  }
}

// Checks systemd escaping: $ becomes $$ and % becomes %% in ExecStart, every word is
// double-quoted, and a double quote inside the Environment value is escaped with a backslash.
TEST(InstallTest, TheUnitRunsTheStarterWithEveryWordQuoted) {
  const std::string text = systemd_unit_text("/opt/o v$a%/ovalink", "/var/lib/x\"y");
  EXPECT_NE(text.find("Type=simple\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"/opt/o v$$a%%/ovalink\" \"service\" \"start\" \"ov-host\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Environment=\"OV_SERVICE_ROOT=/var/lib/x\\\"y\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Description=Vantorra 远程桌面被控服务\n"), std::string::npos);
}

class InstallRegistryTest : public ::testing::Test {
 protected:
  ServiceTarget target(bool systemd) const {
    // Registry under root/services and no unit root unless systemd is asked for, in which case
    // units go under root/sysroot.
    ServiceTarget t{root_.path() / "services", std::nullopt, "/opt/ovalink/ovalink"};
    if (systemd) t.unit_root = root_.path() / "sysroot";
    return t;
  }
  ScratchDir root_;
};

TEST_F(InstallRegistryTest, WithoutSystemdInstallOnlyRegisters) {
  std::ostringstream out;
  ASSERT_TRUE(install_service({"host", "install", "--direct"}, target(false), out));
  EXPECT_EQ(out.str(),
            "service registered: ov-host (auto start, LocalSystem)\n"
            "start with: systemctl start ov-host\n"
            "launch arguments: host --direct --service\n");
  auto entry = platform::load_service(target(false).registry_root, "ov-host");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->arguments, (LaunchWords{"host", "--direct", "--service"}));
  EXPECT_EQ((*entry)->display_name, "Vantorra");
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "sysroot"));

  std::ostringstream again;
  // Installing an existing service fails with the chained "already exists" message and prints
  // nothing.
  auto second = install_service({"host", "install"}, target(false), again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "IO error in winapi call");
  EXPECT_EQ(second.error().chain(), "IO error in winapi call: 指定的服务已存在：ov-host");
  EXPECT_EQ(again.str(), "") << "nothing printed when registration fails";

  std::ostringstream removed;
  ASSERT_TRUE(uninstall_service(target(false), removed, std::chrono::milliseconds(1)));
  EXPECT_EQ(removed.str(), "service removed: ov-host\n");
  EXPECT_FALSE(std::filesystem::exists(target(false).registry_root / "ov-host"));
  // Removing a service that is already gone fails with a not-installed error.
  auto missing = uninstall_service(target(false), removed, std::chrono::milliseconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "IO error in winapi call: 指定的服务未安装：ov-host");
}

TEST_F(InstallRegistryTest, WithSystemdTheUnitIsWrittenNamedAndRemoved) {
  std::ostringstream out;
  ASSERT_TRUE(install_service({"host", "install"}, target(true), out));
  const auto unit = root_.path() / "sysroot" / "etc/systemd/system/ov-host.service";
  EXPECT_TRUE(out.str().ends_with("systemd unit: " + unit.string() + "\n")) << out.str();
  std::ifstream in(unit);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), systemd_unit_text("/opt/ovalink/ovalink", target(true).registry_root));
  // The unit file must be written with mode 0644.
  EXPECT_EQ(mode_bits(unit), 0644u);
  // Enabled as `systemctl enable` does it, or systemd would never start it at boot.
  const auto link =
      root_.path() / "sysroot" / "etc/systemd/system/multi-user.target.wants" / "ov-host.service";
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::equivalent(link, unit));

  std::ostringstream removed;
  ASSERT_TRUE(uninstall_service(target(true), removed, std::chrono::milliseconds(1)));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// A Running state with no starter listening does not block removal. With a 5 ms step, the test
// expects at least 100 ms to pass, which is 20 looks at the state times 5 ms.
TEST_F(InstallRegistryTest, AServiceThatClaimsToRunButHasNoStarterIsStillRemoved) {
  std::ostringstream out;
  ASSERT_TRUE(install_service({"host", "install"}, target(false), out));
  ASSERT_TRUE(platform::write_service_state(target(false).registry_root, "ov-host",
                                            platform::ServiceState::Running));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(uninstall_service(target(false), out, std::chrono::milliseconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100))
      << "the 20 looks at the state happened";
  EXPECT_FALSE(std::filesystem::exists(target(false).registry_root / "ov-host"));
}

TEST_F(InstallRegistryTest, RemovalWaitsForTheStarterToWriteItsLastStateAndEnd) {
  std::ostringstream out;
  ASSERT_TRUE(install_service({"host", "install"}, target(false), out));
  const auto root = target(false).registry_root;
  // The service already reported stopped; its starter still listens, then records the
  // final state and removes its socket, as a real one does after reaping the service.
  auto listener = platform::LocalListener::listen(platform::service_control_path(root, "ov-host"));
  ASSERT_TRUE(listener) << listener.error().chain();
  std::atomic<bool> starter_ended = false;
  // After 150 ms the starter writes Stopped and then destroys the listener. If uninstall had
  // already removed the folder, the write would fail.
  std::thread starter([&, held = std::move(*listener)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(platform::write_service_state(root, "ov-host", platform::ServiceState::Stopped))
        << "the folder was removed under the starter";
    { platform::LocalListener gone = std::move(held); }
    starter_ended = true;
  });

  // With a 20 ms step, uninstall must keep waiting through the 150 ms until the socket is gone.
  // ended_first is read right after uninstall returns and before join, so it shows the starter had
  // finished first.
  const auto removed = uninstall_service(target(false), out, std::chrono::milliseconds(20));
  const bool ended_first = starter_ended;
  starter.join();
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_TRUE(ended_first) << "removed while the starter still ran";
  EXPECT_FALSE(std::filesystem::exists(root / "ov-host"));
}

}  // namespace
}  // namespace ov::host
