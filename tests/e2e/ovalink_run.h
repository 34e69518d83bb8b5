#pragma once
// The real `ovalink` binary as the end-to-end tests run it: where it is, the environment
// its roles get, what a finished run gave, and its console lines apart from its log.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/child_process.h"

namespace ov::e2e {

/// The ovalink executable of this build.
inline std::string binary() {
#ifdef OV_OVALINK_PATH
  return OV_OVALINK_PATH;
#else
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "apps" /
          "ovalink" / "ovalink")
      .string();
#endif
}

/// The environment of the roles in a test: their files under `dir` (host.json under
/// `dir`/pd, sessions.json under `dir`/ad), no in-session flag, the default log filter, no
/// colour.
inline testsupport::Env roles_env(const std::filesystem::path& dir) {
  return {{"ProgramData", (dir / "pd").string()},
          {"APPDATA", (dir / "ad").string()},
          {"OV_HOST_IN_SESSION", std::nullopt},
          {"OV_LOG", std::nullopt},
          {"NO_COLOR", "1"}};
}

struct Ran {
  std::string out;
  std::string err;
  int code;
};

/// Standard output without the log lines (they start with a time stamp such as
/// "2026-12-13T..."), leaving the command's own console lines.
inline std::string console_lines(const std::string& out) {
  std::string kept;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string_view line(out.data() + start, end - start);
    const bool is_log = line.size() > 11 && line[4] == '-' && line[7] == '-' && line[10] == 'T';
    if (!is_log) kept.append(line);
    start = end;
  }
  return kept;
}

}  // namespace ov::e2e
