/*
 * Tests write_file_atomic and create_file_atomic, each in a fresh temporary folder. It covers
 * exact bytes and permission bits whatever the umask, the modes of folders made on the way,
 * failures that leave no temporary file and keep the old content, and concurrent writers and
 * creators. The helpers read a file's bytes, its permission bits and the sorted names in a folder,
 * so a test can show that no leftover file remains.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_state.h"

namespace ov::platform {
namespace {

namespace fs = std::filesystem;

class AtomicTempDir {
 public:
  AtomicTempDir() {
    // mkdtemp creates the folder and replaces the XXXXXX in the buffer in place, so path_ is taken
    // from the changed pattern.
    std::string pattern = (fs::temp_directory_path() / "ov_atomic_XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  AtomicTempDir(const AtomicTempDir&) = delete;
  AtomicTempDir& operator=(const AtomicTempDir&) = delete;
  ~AtomicTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so the
  // result compares directly with values such as 0600.
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using UmaskGuard = testsupport::ScopedUmask;

TEST(AtomicFileTest, CreatesMissingFoldersAndWritesExactBytes) {
  AtomicTempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "host.json";
  // The multibyte bytes and the trailing NUL check that the data is written as bytes and not cut
  // at a zero byte.
  const std::string text = std::string("{\n  \"k\": \"\xE4\xB8\xAD\"\n}") + std::string(1, '\0');
  ASSERT_TRUE(write_file_atomic(target, std::string_view(text)));
  EXPECT_EQ(read_all(target), text);
  EXPECT_EQ(mode_of(target), 0600u);
  // Only host.json is left in the folder, which shows the temporary file was renamed and not left
  // behind.
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"host.json"});
}

TEST(AtomicFileTest, ModeIsExactWhateverTheUmaskAndOldFile) {
  struct Row {
    unsigned mode;
    mode_t umask;
  };
  // Each umask would change the requested mode if it applied. For example, 0640 under umask 0077
  // would become 0600, and 0600 under 0277 would become 0400.
  const Row rows[] = {{0600, 0022}, {0600, 0277}, {0640, 0077}, {0644, 0}};
  for (const auto& row : rows) {
    AtomicTempDir dir;
    const fs::path target = dir.path() / "file";
    { std::ofstream(target) << "old content that is longer than the new"; }
    ::chmod(target.c_str(), 0666);
    UmaskGuard mask(row.umask);
    // The old file is longer and has mode 0666, so the checks show the content is replaced whole
    // and the mode is set rather than inherited.
    ASSERT_TRUE(write_file_atomic(target, std::string_view("new"), row.mode)) << row.mode;
    EXPECT_EQ(read_all(target), "new") << row.mode;
    EXPECT_EQ(mode_of(target), row.mode) << std::oct << row.mode << " umask " << row.umask;
  }
}

TEST(AtomicFileTest, MissingFoldersGetTheirModeWhateverTheUmask) {
  AtomicTempDir dir;
  const fs::path target = dir.path() / "ProgramData" / "ovalink" / "host.json";
  {
    // Under umask 0 a folder made with default bits would be 0777, so seeing 0700 shows the
    // default folder mode is applied. The fourth argument below asks for 0755 instead.
    UmaskGuard mask(0);
    ASSERT_TRUE(write_file_atomic(target, std::string_view("{}")));
    ASSERT_TRUE(
        write_file_atomic(dir.path() / "shared" / "list", std::string_view("x"), 0644, 0755));
  }
  EXPECT_EQ(mode_of(dir.path() / "ProgramData"), 0700u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "shared" / "list"), 0644u);
}

TEST(AtomicFileTest, EmptyDataGivesEmptyFile) {
  AtomicTempDir dir;
  const fs::path target = dir.path() / "empty";
  ASSERT_TRUE(write_file_atomic(target, ByteView{}));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(AtomicFileTest, FailuresLeaveNoTemporaryFileBehind) {
  AtomicTempDir dir;
  // A target that is a folder: the rename fails after the bytes were written.
  const fs::path folder_target = dir.path() / "is_a_folder";
  fs::create_directories(folder_target / "inside");
  // A parent that is a regular file: the folder cannot be created.
  const fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "x";

  const struct {
    fs::path target;
    fs::path named;  // the path the error names
  } rows[] = {{folder_target, folder_target}, {blocker / "host.json", blocker}};
  for (const auto& row : rows) {
    auto result = write_file_atomic(row.target, std::string_view("data"));
    ASSERT_FALSE(result) << row.target;
    // Both failures are System faults, and each message names the path that failed: the folder
    // target itself, or the file standing where the parent folder should be.
    EXPECT_EQ(result.error().fault(), Fault::System) << row.target;
    EXPECT_NE(result.error().display().find(row.named.string()), std::string::npos)
        << result.error().display();
  }
  // Only the two prepared entries remain, so neither failure left a temporary file.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"blocker", "is_a_folder"}));
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  EXPECT_EQ(read_all(blocker), "x");
}

/// Limits the size of files this process may write, and restores the limit.
class FileSizeLimit {
 public:
  // Lowers the soft RLIMIT_FSIZE. Going over it raises SIGXFSZ, which by default would end the
  // process, so the signal is ignored and the write fails instead. The destructor restores the
  // limit first and then the old handler.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(AtomicFileTest, FailedWriteKeepsTheOldTarget) {
  AtomicTempDir dir;
  const fs::path target = dir.path() / "host.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
  // 64 KiB is well above the 4096-byte limit, so writing the temporary file fails and the target
  // keeps its old content.
  const std::string big(64 * 1024, 'n');
  Result<void> result;
  {
    FileSizeLimit limit(4096);
    // The write happens inside the block so the limit is restored before the assertions run.
    result = write_file_atomic(target, std::string_view(big));
  }
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display().find("cannot write"), std::string::npos)
      << result.error().display();
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"host.json"});
}

TEST(AtomicFileTest, ConcurrentWritersNeverInstallATornFile) {
  AtomicTempDir dir;
  const fs::path target = dir.path() / "host.json";
  constexpr std::size_t kSize = 256 * 1024;
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  ASSERT_TRUE(write_file_atomic(target, std::string_view(std::string(kSize, 'a'))));

  std::atomic<int> running{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer uses its own letter, so a file that mixes letters or has another size is torn.
      const std::string content(kSize, static_cast<char>('b' + w));
      for (int i = 0; i < kRounds; ++i) {
        if (!write_file_atomic(target, std::string_view(content))) ++failures;
      }
      --running;
    });
  }
  int reads = 0;
  int torn = 0;
  // Read at least once after every writer is done, so the final state is checked too.
  for (bool last = false; !last;) {
    last = running.load() == 0;
    const std::string seen = read_all(target);
    ++reads;
    // Whole means exactly 256 KiB of one repeated byte, as a single writer wrote it.
    const bool whole = seen.size() == kSize && seen.find_first_not_of(seen[0]) == std::string::npos;
    if (!whole) ++torn;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn, 0) << "out of " << reads << " reads";
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"host.json"});
}

TEST(AtomicFileTest, CreateWritesOnlyWhereNoFileIs) {
  AtomicTempDir dir;
  const fs::path target = dir.path() / "a" / "host.json";
  // The result holds true when this call made the file, and the 0640 mode applies only in that
  // case.
  auto first = create_file_atomic(target, std::string_view("first"), 0640);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_all(target), "first");
  EXPECT_EQ(mode_of(target), 0640u);
  auto second = create_file_atomic(target, std::string_view("second"));
  ASSERT_TRUE(second) << second.error().display();
  // The second call finds the file, reports false, and changes neither the content nor the mode.
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_all(target), "first");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"host.json"});

  const fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "x";
  // A regular file where the folder must go gives an error, not a false result.
  auto refused = create_file_atomic(blocker / "host.json", std::string_view("data"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault(), Fault::System);
  EXPECT_NE(refused.error().display().find(blocker.string()), std::string::npos)
      << refused.error().display();
}

TEST(AtomicFileTest, ConcurrentCreatorsLeaveOneWholeFileAndOneWinner) {
  for (int round = 0; round < 20; ++round) {
    AtomicTempDir dir;
    const fs::path target = dir.path() / "host.json";
    constexpr int kCreators = 4;
    std::atomic<int> winners{0};
    std::atomic<int> failures{0};
    {
      // Each jthread joins when the vector leaves this block, so the counters are final below.
      std::vector<std::jthread> creators;
      for (int c = 0; c < kCreators; ++c) {
        creators.emplace_back([&, c] {
          auto made = create_file_atomic(target, std::string(4096, static_cast<char>('a' + c)));
          if (!made) ++failures;
          if (made && *made) ++winners;
        });
      }
    }
    EXPECT_EQ(failures.load(), 0);
    // Exactly one creator reports making the file, and the file holds that creator's 4096 bytes
    // whole.
    EXPECT_EQ(winners.load(), 1) << "round " << round;
    const std::string seen = read_all(target);
    EXPECT_TRUE(seen.size() == 4096 && seen.find_first_not_of(seen[0]) == std::string::npos);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"host.json"});
  }
}

}  // namespace
}  // namespace ov::platform
