/*
 * Checks that FolderLock excludes other processes: a forked child tries the same folder with a
 * short limit and reports through its exit status whether it got the lock. Moving the lock keeps
 * it held, it is released once its last holder is destroyed, and a missing folder is refused with
 * a "cannot lock" error.
 */
#include "platform/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/scoped_state.h"

namespace ov::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::ScratchDir;

TEST(FolderLockTest, OneHolderAtATimeAcrossProcesses) {
  ScratchDir dir;
  auto held = FolderLock::acquire(dir.path(), 1s);
  ASSERT_TRUE(held) << held.error().chain();

  // Another process waits its limit out while the lock is held, and gets it once released.
  const auto other_process_gets_it = [&](std::chrono::milliseconds limit) {
    const pid_t child = ::fork();
    // _Exit skips atexit handlers and stream flushing, so the child ends without running the test
    // framework's exit code.
    if (child == 0) std::_Exit(FolderLock::acquire(dir.path(), limit) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(other_process_gets_it(50ms));
  {
    const FolderLock moved = std::move(*held);
    EXPECT_FALSE(other_process_gets_it(50ms)) << "a moved lock is still held";
  }
  EXPECT_TRUE(other_process_gets_it(50ms)) << "released when its last holder went";

  auto refused = FolderLock::acquire(dir.path() / "missing", 1s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("cannot lock"), std::string::npos);
}

}  // namespace
}  // namespace ov::platform
