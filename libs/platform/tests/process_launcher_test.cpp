#include "platform/process/process_launcher.h"

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <string>

#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"

namespace ov::platform {
namespace {

using testsupport::eventually;
using testsupport::read_text;
using testsupport::ScratchDir;

/// The state letter of process `pid` ('Z' for a zombie), or 0 once it is gone.
char process_state(int pid) {
  std::string stat;
  try {
    stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return 0;  // reaped between opening the file and reading it
  }
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(ProcessLauncherTest, StartsTheProgramWithItsArgumentsAndLeavesNoZombie) {
  ScratchDir dir;
  const auto out = dir.path() / "out";
  const auto pid_file = dir.path() / "pid";
  // One argument with blanks and quotes stays one argument.
  const std::string script = R"(printf '%s' "$1" > "$2"; echo $$ > "$3")";
  ASSERT_TRUE(default_process_launcher().launch(
      "sh", {"-c", script, "sh", "a 'b' \"c\"", out.string(), pid_file.string()}));
  ASSERT_TRUE(eventually([&] { return read_text(pid_file).ends_with("\n"); }));
  EXPECT_EQ(read_text(out), "a 'b' \"c\"");
  const std::string text = read_text(pid_file);
  int pid = 0;
  ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size() - 1, pid).ec, std::errc());
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; }))
      << "state " << process_state(pid);
}

TEST(ProcessLauncherTest, AProgramThatDoesNotExistIsAnErrorAtOnce) {
  auto started = default_process_launcher().launch("ov-no-such-program-here", {"x"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "No such file or directory");
}

}  // namespace
}  // namespace ov::platform
