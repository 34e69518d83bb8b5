/*
 * Tests make_folders against real scratch directories. Each case builds a tree under a ScratchDir,
 * sometimes with a ScopedUmask in force, then reads back the mode bits or the returned error.
 * Together the cases pin down that new folders get exactly the requested mode, existing folders
 * keep theirs, and a regular file on the path yields an error naming that file with EEXIST.
 */
#include "base/folders.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "tests/support/scoped_state.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_bits;
using testsupport::ScopedUmask;
using testsupport::ScratchDir;

TEST(MakeFoldersTest, EveryMadeFolderHasExactlyTheModeWhateverTheUmask) {
  struct Row {
    unsigned mode;
    mode_t umask;
  };
  // The rows pair two modes with umask 0 and with 0077, so a mode the umask happened to leave
  // alone would still be caught: 0755 under 0077 would come out 0700.
  for (const Row row : {Row{0700, 0}, Row{0700, 0077}, Row{0755, 0}, Row{0755, 0077}}) {
    ScratchDir dir;
    const fs::path deep = dir.path() / "a" / "b" / "c";
    {
      // The mask covers the call alone, so the mode checks below run with the earlier umask
      // restored.
      ScopedUmask mask(row.umask);
      ASSERT_TRUE(make_folders(deep, row.mode));
    }
    // Every level the call created is checked, not only the leaf.
    for (const fs::path& made : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
      EXPECT_EQ(mode_bits(made), row.mode) << made << " umask " << std::oct << row.umask;
    }
  }
}

TEST(MakeFoldersTest, ExistingFoldersAreLeftAsTheyAre) {
  ScratchDir dir;
  const fs::path kept = dir.path() / "kept";
  fs::create_directory(kept);
  fs::permissions(kept, fs::perms(0751));
  ASSERT_TRUE(make_folders(kept / "new", 0700));
  EXPECT_EQ(mode_bits(kept), 0751u);
  EXPECT_EQ(mode_bits(kept / "new"), 0700u);
  EXPECT_TRUE(make_folders(kept, 0700)) << "all there: nothing to do";
  // An empty path counts as success too.
  EXPECT_TRUE(make_folders(fs::path(), 0700));
}

TEST(MakeFoldersTest, AFileInTheWayIsTheFailure) {
  ScratchDir dir;
  const fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "x";
  auto failed = make_folders(blocker / "sub", 0700);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().folder, blocker);
  EXPECT_EQ(failed.error().error, EEXIST);
}

}  // namespace
}  // namespace ov
