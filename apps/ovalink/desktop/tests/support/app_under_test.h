#pragma once
// The real `ovalink` desktop program started as a user starts it, on a private X screen of
// its own: its environment (files in the test's folder, no session bus), waiting for its
// windows, screenshots kept as artefacts, and pointer and keys sent with xdotool as a user
// would send them. Header-only, for the tests that run the real program.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/ovalink/desktop/tests/support/program_env.h"
#include "apps/ovalink/desktop/tests/support/x_windows.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace ov::desktop::testing {

using namespace std::chrono_literals;

/// WebKit's first start on a loaded machine (and under the sanitizers) takes seconds.
constexpr auto kAppStartLimit = std::chrono::seconds(60);

/// Runs xdotool on `display` with `args`; its exit code (-1 when it did not end in time).
inline int xdotool(const std::string& display, const std::vector<std::string>& args) {
  // By its full path: a child is started without a search of PATH.
  testsupport::Child tool("/usr/bin/xdotool", args, testsupport::Env{{"DISPLAY", display}});
  return tool.finish();
}

/// Keeps `picture` under the build folder's artefacts as `name`.ppm.
inline void keep_artefact(const XPicture& picture, const std::string& name) {
  picture.save_ppm(std::filesystem::path(OV_ARTEFACTS_DIR) / (name + ".ppm"));
}

class AppUnderTest : public ::testing::Test {
 protected:
  /// The program's environment: every file it keeps under `local` and the test's folder.
  testsupport::Env env(const std::filesystem::path& local) const {
    auto env = program_environment(screen_.display(), dir_.path(), local);
    env["LSAN_OPTIONS"] = std::string("suppressions=") + OV_SYSTEM_LEAKS;
    // JavaScriptCore (built without our checks) releases shared_ptr control blocks through
    // the copy of libstdc++'s code in our executable, whose vptr check cannot recognise its
    // objects: the report is printed, the program goes on.
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=0";
    return env;
  }
  testsupport::Env env() const { return env(dir_.path()); }

  /// Waits until the three windows exist and `shown` is shown; false when `app` ends or
  /// the time is up first.
  bool wait_for_windows(XWindows& x, testsupport::Child& app, const char* shown = "main") {
    bool ready = false;
    testsupport::eventually(
        [&] {
          auto window = x.find(shown);
          ready = window && x.find("main") && x.find("viewer") && x.find("ball") &&
                  x.geometry(*window).mapped;
          return ready || !app.running();
        },
        kAppStartLimit);
    return ready;
  }

  XGeometry geometry(XWindows& x, const char* role) { return x.geometry(*x.find(role)); }

  /// xdotool on the program's screen.
  int xdotool(const std::vector<std::string>& args) const {
    return testing::xdotool(screen_.display(), args);
  }

  ov::testing::Xvfb screen_{1600, 1000};
  testsupport::TempDir dir_;
};

}  // namespace ov::desktop::testing
