#pragma once
// Where the tests that run the real `ovalink` binary find it: the build's own, named by the
// target (OV_OVALINK_PATH), else beside the test program's build folder; and the environment
// that keeps its files in a test's own folder.

#include <filesystem>
#include <string>

#include "tests/support/child_process.h"

namespace ov::e2e {

inline std::string ovalink_binary() {
#ifdef OV_OVALINK_PATH
  return OV_OVALINK_PATH;
#else
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "apps" /
          "ovalink" / "ovalink")
      .string();
#endif
}

/// The environment of an `ovalink` run whose identity and sessions live below `dir`, with
/// plain logs (no colour, no OV_LOG filter, not as an in-session host).
inline testsupport::Env isolated_env(const std::filesystem::path& dir) {
  return {{"ProgramData", (dir / "pd").string()},
          {"APPDATA", (dir / "ad").string()},
          {"OV_HOST_IN_SESSION", std::nullopt},
          {"OV_LOG", std::nullopt},
          {"NO_COLOR", "1"}};
}

}  // namespace ov::e2e
