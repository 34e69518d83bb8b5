// With none of the known-folder variables set, as on an ordinary Linux desktop, the host and
// the application find this machine's identity in one place whatever folder they start
// from, and leave nothing in the folder they started from.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "desktop/identity/local_identity.h"
#include "identity/host_identity.h"
#include "tests/support/child_process.h"
#include "tests/support/ports.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_dir.h"

namespace ov::desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::Env;

/// The variables that would otherwise decide where the files go.
constexpr const char* kFolderVariables[] = {
    "ProgramData",   "APPDATA",         "LOCALAPPDATA",   "PUBLIC",         "USERPROFILE",
    "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
};

class IdentityHomeTest : public ::testing::Test {
 protected:
  IdentityHomeTest() {
    for (const fs::path& folder : {home_, first_, second_}) fs::create_directories(folder);
  }

  /// Every variable unset; the home, and root's machine-wide folder, in the scratch folder.
  Env env() const {
    Env e = {{"HOME", home_.string()},
             {"OV_MACHINE_STATE_ROOT", machine_.string()},
             {"OV_SERVICE_ROOT", (dir_.path() / "services").string()},
             {"OV_HOST_IN_SESSION", std::nullopt},
             {"OV_LOG", "warn"},
             {"NO_COLOR", "1"}};
    for (const char* name : kFolderVariables) e[name] = std::nullopt;
    return e;
  }
  /// The real binary with `args`, started in `folder`.
  std::unique_ptr<Child> start_in(const fs::path& folder, std::vector<std::string> args) const {
    std::vector<std::string> all = {"-c", R"(cd "$1" && shift && exec "$0" "$@")", OV_OVALINK_PATH,
                                    folder.string()};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Child>("/bin/sh", all, env());
  }
  /// Where this user's identity belongs: the machine's folder for root, else the user's data.
  fs::path expected_file() const {
    return (::getuid() == 0 ? machine_ : home_ / ".local" / "share") / "ovalink" / "host.json";
  }

  testsupport::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path machine_ = dir_.path() / "machine";
  fs::path first_ = dir_.path() / "first";
  fs::path second_ = dir_.path() / "second";
};

TEST_F(IdentityHomeTest, TwoWorkingFoldersGiveOneIdentity) {
  // A host started in one folder makes the identity.
  auto host =
      start_in(first_, {"host", "--listen-port", std::to_string(testsupport::free_tcp_port()),
                        "--discovery-port", std::to_string(testsupport::free_udp_port())});
  ASSERT_TRUE(host->wait_for("直连模式")) << host->out() << host->err();
  host->stop();
  std::smatch id;
  const std::string started = host->out();
  ASSERT_TRUE(std::regex_search(started, id, std::regex(R"(本机 ID：(\S+))"))) << started;
  const std::string display_id = id[1];

  // `host show` from another folder finds the same one, where it belongs.
  auto show = start_in(second_, {"host", "show"});
  ASSERT_EQ(show->finish(), 0) << show->out() << show->err();
  EXPECT_NE(show->out().find("展示 ID：" + display_id + "\n"), std::string::npos) << show->out();
  EXPECT_NE(show->out().find("host.json：" + expected_file().string() + "\n"), std::string::npos)
      << show->out();

  // So does the application's identity command, from a third folder.
  {
    testsupport::ScopedCwd cwd(dir_.path());
    const Env variables = env();
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> set;
    for (const auto& [name, value] : variables) {
      set.push_back(
          std::make_unique<testsupport::ScopedEnv>(name.c_str(), value ? value->c_str() : nullptr));
    }
    auto answer = local_identity_at(identity::default_identity_path());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["display_id"], display_id);
    EXPECT_EQ((*answer)["config_path"], expected_file().string());
  }

  EXPECT_TRUE(fs::is_empty(first_)) << "the host left files where it was started";
  EXPECT_TRUE(fs::is_empty(second_));
  struct stat st {};
  ASSERT_EQ(::stat(expected_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace ov::desktop
