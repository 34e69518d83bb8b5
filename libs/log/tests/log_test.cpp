/*
 * Tests the logging library through its public calls: get hands out one shared logger per target,
 * init re-reads OV_LOG and NO_COLOR and re-levels loggers made earlier, testing::Capture collects
 * the records of a target and its children, and add_file_sink adds a log file. The tests change
 * process-wide state, such as the environment, descriptor 2 and the sinks, so each one points
 * stderr back and calls init again before it ends. File sinks added by one test are never removed
 * here, so every console check after the file tests sees plain output.
 */
#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "log/testing.h"
#include "tests/support/scoped_state.h"

namespace ov::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ScopedEnv;
using TempDir = testsupport::ScratchDir;

// Copies the whole file through its stream buffer; a file that cannot be opened gives an empty
// string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogTest, LoggersWorkBeforeInitAndFollowOvLog) {
  auto early = get("ov_logtest::early");
  EXPECT_EQ(early, get("ov_logtest::early"));  // one logger per target
  EXPECT_EQ(early->name(), "ov_logtest::early");
  {
    // A bare level sets the default, and target=level sets a target and its children with the
    // longest matching prefix winning: ov_logtest::quiet::x takes error from ov_logtest::quiet
    // over debug from ov_logtest.
    ScopedEnv env("OV_LOG", "warn,ov_logtest=debug,ov_logtest::quiet=error");
    init();
    EXPECT_EQ(early->level(), spdlog::level::debug);  // made before init, re-levelled
    EXPECT_EQ(get("ov_logtest::quiet::x")->level(), spdlog::level::err);
    EXPECT_EQ(get("ov_other")->level(), spdlog::level::warn);
  }
  {
    // With an unknown level name, both the named target and unrelated ones come out at info, not
    // only the entry that failed.
    ScopedEnv env("OV_LOG", "ov_logtest=chatty");
    init();
    EXPECT_EQ(early->level(), spdlog::level::info);
    EXPECT_EQ(get("ov_other")->level(), spdlog::level::info);
  }
  // With OV_LOG unset, a logger levelled by an earlier spec returns to info.
  ScopedEnv env("OV_LOG", nullptr);
  init();
  EXPECT_EQ(early->level(), spdlog::level::info);
}

TEST(LogTest, CaptureTakesATargetAndItsChildrenAtItsLevel) {
  ScopedEnv env("OV_LOG", nullptr);
  init();
  auto child = get("ov_logtest::cap::child");
  auto other = get("ov_logtest::other");
  {
    // For its lifetime the capture takes records of ov_logtest::cap and its children at debug and
    // above, whatever OV_LOG says.
    testing::Capture cap("ov_logtest::cap", spdlog::level::debug);
    child->debug("会话 {} 调试", 7);
    child->trace("below the capture's level");
    other->info("not mine");
    // Records logged on another thread reach the capture too; wait_for blocks until a record
    // contains the text or the timeout passes.
    std::thread([] { get("ov_logtest::cap")->warn("from a thread"); }).join();
    EXPECT_TRUE(cap.wait_for("from a thread", 5s));
    auto records = cap.records();
    // Exactly the child's debug line and the thread's warning: the trace is below the capture's
    // level and ov_logtest::other is outside the target.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "ov_logtest::cap::child");
    EXPECT_EQ(records[0].level, spdlog::level::debug);
    EXPECT_EQ(records[0].text, "会话 7 调试");
    EXPECT_EQ(records[1].level, spdlog::level::warn);
    EXPECT_FALSE(cap.contains("not mine"));
    EXPECT_FALSE(cap.wait_for("never logged", 1ms));
  }
  // The override ends with the capture.
  EXPECT_FALSE(child->should_log(spdlog::level::debug));
}

// Puts a pseudo-terminal behind stderr for one scope and collects what is written to it.
class PtyStderr {
 public:
  // A pseudo-terminal makes stderr look like a terminal, so the console's colour choice can be
  // observed; the return values are not checked here, and ok() reports whether both ends opened.
  PtyStderr() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(slave_, STDERR_FILENO);
  }
  // Descriptor 2 is pointed back at the saved stderr before the pseudo-terminal ends are closed.
  ~PtyStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(slave_);
    ::close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  // Everything written so far (the writes are synchronous, so it is all there).
  std::string drain() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // Reads until no data has arrived for 50 ms.
    while (::poll(&p, 1, 50) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

// Runs before any test here opens a log file: from then on the console stays plain.
TEST(LogTest, ConsoleColourFollowsNoColor) {
  struct Row {
    const char* no_color;
    bool coloured;
  };
  // Colour stays on when NO_COLOR is unset or empty; only a non-empty value turns it off.
  for (auto row : {Row{nullptr, true}, Row{"", true}, Row{"1", false}}) {
    PtyStderr pty;
    ASSERT_TRUE(pty.ok());
    {
      ScopedEnv env("NO_COLOR", row.no_color);
      // init runs while the pseudo-terminal is stderr, so the console sink writes there and judges
      // it a terminal.
      init();
      get("ov_logtest::console")->warn("colour check");
    }
    std::string out = pty.drain();
    init();  // back to the real stderr
    EXPECT_NE(out.find("ov_logtest::console: colour check"), std::string::npos) << out;
    // "\x1b[" begins an ANSI escape sequence, which appears only in coloured output.
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, row.coloured)
        << "NO_COLOR=" << (row.no_color ? row.no_color : "(unset)") << " output " << out;
  }
}

// Standard error sent to a file (`ovalink … 2> run.log`) gets the same lines without colour.
TEST(LogTest, ConsoleRedirectedToAFileIsPlain) {
  TempDir dir;
  const fs::path redirected = dir.path() / "stderr.log";
  // A regular file is not a terminal, so the console must be plain even with NO_COLOR unset.
  const int file = ::open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  {
    ScopedEnv env("NO_COLOR", nullptr);
    init();
    get("ov_logtest::console")->warn("redirected check");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  init();  // back to the real stderr
  const std::string text = read_file(redirected);
  EXPECT_NE(text.find("ov_logtest::console: redirected check"), std::string::npos) << text;
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << text;
}

TEST(LogTest, FileSinkAppendsWithModeOwnerOnly) {
  TempDir dir;
  mode_t old_umask = ::umask(0);  // the modes must not depend on the caller's umask
  // Two missing directory levels, which add_file_sink must create with mode 0700.
  auto path = dir.path() / "logs" / "deeper" / "ov-host.log";
  auto existing = dir.path() / "old.log";
  {
    std::ofstream(existing) << "earlier line\n";
    ::chmod(existing.c_str(), 0644);
  }
  ASSERT_TRUE(add_file_sink(path));
  // Adding the same path again succeeds but leaves one sink, which the find/rfind check below
  // confirms.
  ASSERT_TRUE(add_file_sink(path));  // once only
  // An existing file is appended to and its mode is tightened from 0644 to 0600.
  ASSERT_TRUE(add_file_sink(existing));
  ::umask(old_umask);
  get("ov_logtest::file")->info("写入文件 {}", 1);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = read_file(path);
  EXPECT_NE(text.find("ov_logtest::file: 写入文件 1\n"), std::string::npos) << text;
  // The first and last match are at the same place only if the text occurs once.
  EXPECT_EQ(text.find("写入文件 1"), text.rfind("写入文件 1")) << "written twice: " << text;
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
  std::string old_text = read_file(existing);
  EXPECT_TRUE(old_text.starts_with("earlier line\n")) << old_text;
  EXPECT_NE(old_text.find("写入文件 1"), std::string::npos);

  // A regular file in the middle of the path stops directory creation, so add_file_sink returns an
  // error whose text names that step.
  auto blocked = dir.path() / "plain_file";
  std::ofstream(blocked) << "x";
  auto refused = add_file_sink(blocked / "sub" / "x.log");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("无法创建日志目录"), std::string::npos);
}

TEST(LogTest, ConsoleIsPlainWhileALogFileIsOpen) {
  TempDir dir;
  ScopedEnv no_colour("NO_COLOR", nullptr);
  ASSERT_TRUE(add_file_sink(dir.path() / "gui.log"));
  PtyStderr pty;
  ASSERT_TRUE(pty.ok());
  // Both a file sink and a terminal are present with NO_COLOR unset; the open log file alone must
  // keep the console plain.
  init();
  get("ov_logtest::console")->warn("plain check");
  get("ov_logtest::console")->error("plain check again");
  std::string out = pty.drain();
  init();  // back to the real stderr
  EXPECT_NE(out.find("ov_logtest::console: plain check"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
  const std::string file = read_file(dir.path() / "gui.log");
  EXPECT_NE(file.find("plain check again"), std::string::npos) << file;
  EXPECT_EQ(file.find("\x1b["), std::string::npos) << file;
}

}  // namespace
}  // namespace ov::log
