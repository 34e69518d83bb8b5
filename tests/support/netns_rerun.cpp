/*
 * The outer test re-executes its own binary under unshare, filtered to the current test and with
 * OV_NETNS_RERUN=1, so the inner process runs the test body. The outer one then turns the inner
 * run's exit code and output into its own pass, failure or skip.
 */
#include "tests/support/netns_rerun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace ov::testsupport {

namespace {

constexpr const char* kRerunFlag = "OV_NETNS_RERUN";
/// The exit code of the namespace's set-up when it fails (the test never ran).
constexpr int kSetupFailed = 97;

}  // namespace

bool in_netns_rerun() {
  const char* value = std::getenv(kRerunFlag);
  return value != nullptr && std::string_view(value) == "1";
}

void rerun_unshared(const std::string& option, const std::string& setup, const Env& env,
                    std::chrono::seconds limit) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Suite.Name as the filter makes the rerun run this one test only.
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // With sh -c, $0 is self and "$@" the gtest flags, so exec runs the test binary inside the
  // namespace. A failing setup exits with kSetupFailed, which tells it apart from a failing test.
  const std::string script =
      (setup.empty() ? "" : "{ " + setup + "\n} || exit " + std::to_string(kSetupFailed) + "\n") +
      R"(exec "$0" "$@")";
  Env rerun_env = env;
  rerun_env[kRerunFlag] = "1";
  Child rerun("/usr/bin/unshare", {option, "sh", "-c", script, self, filter, "--gtest_color=no"},
              rerun_env);
  const int code = rerun.finish(limit);
  // What the run printed (its figures too) shows in this test's output.
  std::fwrite(rerun.out().data(), 1, rerun.out().size(), stdout);
  // Either that exit code or an error printed by unshare itself means no namespace was had, which
  // skips the test or fails it under OV_REQUIRE_NETNS=1.
  if (code == kSetupFailed || rerun.err().find("unshare:") != std::string::npos) {
    OV_NETNS_UNAVAILABLE("no private namespace (unshare " << option << ") here: " << rerun.err());
  }
  if (code != 0) {
    GTEST_FAIL() << "the run inside the private namespace failed (exit " << code << "):\n"
                 << rerun.err();
  }
  // A zero exit whose output shows a skip means the inner test skipped, so this one skips too.
  if (rerun.out().find("[  SKIPPED ]") != std::string::npos) {
    GTEST_SKIP() << "skipped inside the private namespace:\n" << rerun.out();
  }
}

void rerun_in_private_netns(const std::string& setup, std::chrono::seconds limit) {
  // lo is brought up first because the loopback interface of a fresh network namespace starts
  // down.
  const std::string lo_up = "ip link set lo up || exit " + std::to_string(kSetupFailed);
  rerun_unshared("-n", setup.empty() ? lo_up : lo_up + "\n" + setup, {}, limit);
}

}  // namespace ov::testsupport
