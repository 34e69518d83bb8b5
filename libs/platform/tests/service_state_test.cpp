/*
 * Checks that host_service_running is true only when the registry root's ov-host folder holds a
 * state file reading exactly 4, with an optional trailing newline. A missing root, folder or file,
 * any other number, or a word all give false. Called with no argument, it takes the root from
 * OV_SERVICE_ROOT.
 */
#include "platform/service/service_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/scoped_state.h"

namespace ov::platform {
namespace {

using testsupport::ScopedEnv;
using TempDir = testsupport::ScratchDir;

TEST(ServiceStateTest, RunningOnlyWhenTheRegistrySaysSo) {
  TempDir root;
  EXPECT_FALSE(host_service_running(root.path())) << "not installed";
  EXPECT_FALSE(host_service_running(root.path() / "missing")) << "no registry at all";
  std::filesystem::create_directories(root.path() / "ov-host");
  EXPECT_FALSE(host_service_running(root.path())) << "installed, no state yet";
  struct Row {
    const char* state;
    bool running;
  };
  for (const Row& row :
       {Row{"4\n", true}, Row{"4", true}, Row{"1\n", false}, Row{"2", false}, Row{"7", false},
        Row{"40", false}, Row{"running", false}, Row{"", false}}) {
    std::ofstream(root.path() / "ov-host" / "state") << row.state;
    EXPECT_EQ(host_service_running(root.path()), row.running) << row.state;
  }
  ScopedEnv env("OV_SERVICE_ROOT", root.path().c_str());
  std::ofstream(root.path() / "ov-host" / "state") << "4";
  EXPECT_TRUE(host_service_running());
}

}  // namespace
}  // namespace ov::platform
