/*
 * Tests ignore_broken_pipes. It leaves in place a handler the process installed, and otherwise
 * sets SIGPIPE to ignored, so a write to a pipe with no reader fails with EPIPE. Programs started
 * afterwards through spawn_process or the default launcher still get the default action.
 */
#include "platform/process/broken_pipes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/process/process.h"
#include "platform/process/process_launcher.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"

namespace ov::platform {
namespace {

using testsupport::eventually;
using testsupport::read_text;
using testsupport::ScratchDir;

void on_sigpipe(int) {}

// Passing no new action only reads the current disposition and does not change it.
sighandler_t sigpipe_action() {
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler;
}

TEST(BrokenPipesTest, AWriteToAGoneReaderFailsAndAHandlerOfTheProcessIsKept) {
  std::signal(SIGPIPE, on_sigpipe);
  ignore_broken_pipes();
  EXPECT_EQ(sigpipe_action(), &on_sigpipe);

  std::signal(SIGPIPE, SIG_DFL);
  // It is called twice to show that a repeated call leaves SIGPIPE ignored.
  ignore_broken_pipes();
  ignore_broken_pipes();
  EXPECT_EQ(sigpipe_action(), SIG_IGN);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

// The programs a role starts behave as programs started from a shell: `a | head` ends `a`.
TEST(BrokenPipesTest, ProgramsStartedByAProcessThatIgnoresItGetTheDefaultAction) {
  ignore_broken_pipes();
  // The ignored signals of the child's shell, as /proc shows them: a mask in hexadecimal.
  const std::string script = R"(grep '^SigIgn:' /proc/self/status > "$1.part"; mv "$1.part" "$1")";
  struct Row {
    const char* how;
    std::function<bool(const std::string& out)> start;
  };
  const Row rows[] = {
      {"spawn_process",
       [&](const std::string& out) {
         auto pid = spawn_process({"/bin/sh", {"sh", "-c", script, "sh", out}, {}, std::nullopt});
         return pid && reap_within(*pid, std::chrono::seconds(20)) == 0;
       }},
      {"default_process_launcher",
       [&](const std::string& out) {
         return default_process_launcher().launch("sh", {"-c", script, "sh", out}).has_value();
       }},
  };
  for (const Row& row : rows) {
    ScratchDir dir;
    const auto out = (dir.path() / "sigign").string();
    ASSERT_TRUE(row.start(out)) << row.how;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); })) << row.how;
    const std::string line = read_text(out);
    ASSERT_TRUE(line.starts_with("SigIgn:")) << row.how << ": " << line;
    // The text after "SigIgn:" is a hexadecimal mask, and stoull skips the leading whitespace.
    const std::uint64_t ignored = std::stoull(line.substr(7), nullptr, 16);
    // Signal n is bit n-1 of the mask, so this bit is clear when the child does not ignore
    // SIGPIPE.
    EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << row.how << ": " << line;
  }
}

}  // namespace
}  // namespace ov::platform
