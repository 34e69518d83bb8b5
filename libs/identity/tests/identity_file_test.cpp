#include "identity/identity_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "identity/tests/test_support.h"

namespace ov::identity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ov::identity::testing::TempDir;

TEST(LockedIdentityFileTest, MakesAPrivateFolderAndKeepsOtherWritersOutUntilItGoes) {
  TempDir dir;
  const fs::path path = dir.path() / "new" / "ovalink" / "host.json";
  {
    auto file = LockedIdentityFile::lock(path, 1s);
    ASSERT_TRUE(file) << file.error().chain();
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto created = file->load_or_create();
    ASSERT_TRUE(created) << created.error().chain();

    // Another process waits its limit out and gets an error, never the file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::_Exit(LockedIdentityFile::lock(path, 200ms) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "a second writer got the lock while it was held";
    // So does another writer of this process.
    auto refused = LockedIdentityFile::lock(path, 100ms);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("被占用，等待超时"), std::string::npos)
        << refused.error().display();
  }
  EXPECT_TRUE(LockedIdentityFile::lock(path, 1s));
}

// Another writer may hold the folder for a while (a host renewing its code, the
// application): reading an existing file does not wait for it, creating a missing one does.
TEST(ReadOrCreateIdentityTest, OnlyTheCreationWaitsForTheFolderLock) {
  TempDir dir;
  const fs::path path = dir.path() / "ovalink" / "host.json";
  auto other_writer = LockedIdentityFile::lock(path, 1s);
  ASSERT_TRUE(other_writer) << other_writer.error().chain();

  auto refused = read_or_create_identity(path, 50ms);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("被占用，等待超时"), std::string::npos)
      << refused.error().display();
  EXPECT_FALSE(fs::exists(path)) << "created beside the lock's holder";

  auto made = other_writer->load_or_create();
  ASSERT_TRUE(made) << made.error().chain();
  auto read = read_or_create_identity(path, 50ms);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->identity, made->identity);
  EXPECT_FALSE(read->created_code);
}

}  // namespace
}  // namespace ov::identity
