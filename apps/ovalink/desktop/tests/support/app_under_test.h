#pragma once
// The real `ovalink` desktop program started as a user starts it, on a private X screen of
// its own: its environment (files in the test's folder, no session bus), waiting for its
// windows, screenshots kept as artefacts, and pointer and keys sent with xdotool as a user
// would send them, at what the pages show where they show it (page_probe.h). Header-only, for
// the tests that run the real program.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/ovalink/desktop/tests/support/page_probe.h"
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

/// The lines of the program's stderr `err` in which GLib, GDK or GTK report a fault of the
/// program's own: every CRITICAL (a failed check, such as a handler disconnected from an
/// object or a frame clock that is gone) and GObject's warnings (a cast or a call on an
/// instance that is not one). Empty when there is none.
inline std::string glib_faults(const std::string& err) {
  std::istringstream lines(err);
  std::string faults;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-CRITICAL **") != std::string::npos ||
        line.find("GLib-GObject-WARNING **") != std::string::npos) {
      faults += line + "\n";
    }
  }
  return faults;
}

class AppUnderTest : public ::testing::Test {
 protected:
  /// The program's environment: every file it keeps under `local` and the test's folder.
  testsupport::Env env(const std::filesystem::path& local) const {
    auto env = program_environment(screen_.display(), dir_.path(), local);
    env["LSAN_OPTIONS"] = std::string("suppressions=") + OV_SYSTEM_LEAKS;
    probe_.equip(env);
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

  using ShownCheck = std::function<bool(const ShownBox&)>;

  /// Waits until the element `selector` of `window`'s page is shown, enabled, reachable by a
  /// click and `check` holds for it; its box then, none when that does not come within
  /// `limit`.
  std::optional<ShownBox> element_when(
      const std::string& window, const std::string& selector,
      const ShownCheck& check = [](const ShownBox&) { return true; },
      std::chrono::steady_clock::duration limit = kAppStartLimit) const {
    return shown_when([&] { return probe_.element(window, selector); }, check, limit);
  }

  /// Clicks the centre of the element `selector` of `window`'s page once a click reaches it;
  /// the point clicked, none when it never became clickable.
  std::optional<RootPoint> click_element(const std::string& window, const std::string& selector) {
    return click_centre(element_when(window, selector));
  }

  /// Clicks the shown button labelled `label` of `window` (a dialog of the engine's among
  /// them) once it is laid out; the point clicked, none when none came.
  std::optional<RootPoint> click_button(const std::string& window, const std::string& label) {
    return click_centre(shown_when([&] { return probe_.button(window, label); },
                                   [](const ShownBox&) { return true; }, kAppStartLimit));
  }

  ov::testing::Xvfb screen_{1600, 1000};
  testsupport::TempDir dir_;
  PageProbe probe_{dir_.path() / "page-probe.sock"};

 private:
  template <class Ask>
  static std::optional<ShownBox> shown_when(Ask ask, const ShownCheck& check,
                                            std::chrono::steady_clock::duration limit) {
    std::optional<ShownBox> box;
    const bool ready = testsupport::eventually(
        [&] {
          box = ask();
          if (box && box->enabled && box->reachable && check(*box)) return true;
          // Each question makes the page work: ask at a person's pace, not a loop's.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return false;
        },
        limit);
    if (!ready) return std::nullopt;
    return box;
  }

  std::optional<RootPoint> click_centre(const std::optional<ShownBox>& box) {
    if (!box) return std::nullopt;
    const RootPoint at{box->cx(), box->cy()};
    if (xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y), "click", "1"}) != 0)
      return std::nullopt;
    return at;
  }
};

}  // namespace ov::desktop::testing
