/*
 * Tests check_private_file and check_private_folder. It covers the owner and mode of the file or
 * folder and of the folder above it, symbolic links, a path relative to the current folder, and
 * the form of each refusal, which names the path and the reason and has fault Peer. Rows that
 * change owners run only as root.
 */
#include "platform/file_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/support/scoped_state.h"

namespace ov::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;

// A uid that is neither root nor, since these tests run as root, the test's own user.
constexpr uid_t kNobody = 65534;

/// Opens `path` read-only and checks it.
Result<void> check(const fs::path& path) {
  // The path is passed beside the descriptor so the check can name it in messages and find its
  // folder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  auto out = check_private_file(fd, path);
  ::close(fd);
  return out;
}

TEST(FileTrustTest, ModesOfTheFileAndItsFolder) {
  struct Row {
    unsigned folder_mode;
    unsigned file_mode;
    std::optional<std::string> refusal;  // a fragment of the error; none = trusted
  };
  // A file that group or others may write is refused, 0620 included. A folder that group or others
  // may write is refused unless the sticky bit is set, so 0770 and 0757 fail.
  const Row rows[] = {
      {0700, 0600, std::nullopt},
      {0755, 0644, std::nullopt},
      {0755, 0400, std::nullopt},
      {01777, 0600, std::nullopt},  // like /tmp: others may write, but not replace our file
      {0700, 0666, "其他用户可写，权限 0666"},
      {0700, 0620, "其他用户可写，权限 0620"},
      {0777, 0600, "其他用户可写且无粘滞位，权限 0777"},
      {0770, 0600, "其他用户可写且无粘滞位，权限 0770"},
      {0757, 0600, "其他用户可写且无粘滞位，权限 0757"},
  };
  for (const Row& row : rows) {
    ScratchDir dir;
    const fs::path folder = dir.path() / "ovalink";
    const fs::path file = folder / "host.json";
    fs::create_directory(folder);
    std::ofstream(file) << "{}";
    ::chmod(file.c_str(), row.file_mode);
    ::chmod(folder.c_str(), row.folder_mode);
    auto checked = check(file);
    if (!row.refusal) {
      EXPECT_TRUE(checked) << std::oct << row.folder_mode << " " << row.file_mode << ": "
                           << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked) << std::oct << row.folder_mode << " " << row.file_mode;
    const std::string text = checked.error().display();
    EXPECT_EQ(checked.error().fault(), Fault::Peer);
    // Every refusal wraps its reason in the same frame: the file path first, the reason in
    // full-width parentheses, then the refusal wording.
    EXPECT_TRUE(text.starts_with(file.string() + " 不可信（")) << text;
    EXPECT_TRUE(text.ends_with("），拒绝加载")) << text;
    EXPECT_NE(text.find(*row.refusal), std::string::npos) << text;
  }
}

TEST(FileTrustTest, AFileOrFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  ScratchDir dir;
  const fs::path folder = dir.path() / "ovalink";
  const fs::path file = folder / "host.json";
  fs::create_directory(folder);
  std::ofstream(file) << "{}";
  ::chmod(file.c_str(), 0600);

  // A gid of -1 leaves the group as it is and changes only the owner.
  ASSERT_EQ(::chown(file.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  auto owned = check(file);
  ASSERT_FALSE(owned);
  EXPECT_NE(owned.error().display().find("属主 uid 65534 既非本用户也非 root"), std::string::npos)
      << owned.error().display();

  // The file goes back to root, which is the test's own user here, so the refusal that follows
  // comes from the folder's owner alone.
  ASSERT_EQ(::chown(file.c_str(), 0, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  auto folder_owned = check(file);
  ASSERT_FALSE(folder_owned);
  EXPECT_NE(folder_owned.error().display().find("所在目录 " + folder.string() +
                                                " 的属主 uid 65534 既非本用户也非 root"),
            std::string::npos)
      << folder_owned.error().display();
}

TEST(FileTrustTest, AFolderMustBeAPrivateFolderAndNoLink) {
  struct Row {
    std::string kind;  // "folder", "link" or "file"
    unsigned parent_mode;
    unsigned mode;
    std::optional<std::string> refusal;  // a fragment of the error; none = trusted
  };
  // A symbolic link is refused even though it points to a private folder, and a regular file is
  // refused as not a folder. The parent's mode follows the same rules as a file's folder.
  const Row rows[] = {
      {"folder", 0700, 0700, std::nullopt},
      {"folder", 0755, 0755, std::nullopt},
      {"folder", 01777, 0700, std::nullopt},
      {"link", 0700, 0700, "是符号链接"},
      {"file", 0700, 0600, "不是文件夹"},
      {"folder", 0700, 0777, "其他用户可写，权限 0777"},
      {"folder", 0700, 0770, "其他用户可写，权限 0770"},
      {"folder", 0777, 0700, "其他用户可写且无粘滞位，权限 0777"},
  };
  for (const Row& row : rows) {
    ScratchDir dir;
    const fs::path parent = dir.path() / "Documents";
    const fs::path inbox = parent / "ovalink";
    fs::create_directory(parent);
    if (row.kind == "folder") {
      fs::create_directory(inbox);
      ::chmod(inbox.c_str(), row.mode);
    } else if (row.kind == "link") {
      fs::create_directory(dir.path() / "elsewhere");
      fs::create_directory_symlink(dir.path() / "elsewhere", inbox);
    } else {
      std::ofstream(inbox) << "x";
      ::chmod(inbox.c_str(), row.mode);
    }
    ::chmod(parent.c_str(), row.parent_mode);
    // check_private_folder takes a path rather than a descriptor. It also reports a refusal as
    // Peer, but its message ends with the wording for use instead of load.
    auto checked = check_private_folder(inbox);
    if (!row.refusal) {
      EXPECT_TRUE(checked) << row.kind << " " << std::oct << row.parent_mode << " " << row.mode
                           << ": " << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked) << row.kind << " " << std::oct << row.parent_mode << " " << row.mode;
    const std::string text = checked.error().display();
    EXPECT_EQ(checked.error().fault(), Fault::Peer);
    EXPECT_TRUE(text.starts_with(inbox.string() + " 不可信（")) << text;
    EXPECT_TRUE(text.ends_with("），拒绝使用")) << text;
    EXPECT_NE(text.find(*row.refusal), std::string::npos) << text;
  }
  ScratchDir dir;
  // A missing folder is a System fault, unlike the Peer fault of an untrusted one.
  auto missing = check_private_folder(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fault(), Fault::System);
}

TEST(FileTrustTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  ScratchDir dir;
  const fs::path inbox = dir.path() / "ovalink";
  fs::create_directory(inbox);
  ASSERT_EQ(::chown(inbox.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  auto owned = check_private_folder(inbox);
  ASSERT_FALSE(owned);
  EXPECT_NE(owned.error().display().find("属主 uid 65534 既非本用户也非 root"), std::string::npos)
      << owned.error().display();
}

TEST(FileTrustTest, AFileInTheCurrentFolderIsCheckedAgainstIt) {
  ScratchDir dir;
  // The test runs from inside the folder, so "host.json" is a relative path. The folder is then
  // checked as ".", which is the name the message uses.
  testsupport::ScopedCwd cwd(dir.path());
  std::ofstream("host.json") << "{}";
  ::chmod("host.json", 0600);
  EXPECT_TRUE(check("host.json"));
  ::chmod(dir.path().c_str(), 0777);
  auto refused = check("host.json");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("所在目录 . 其他用户可写"), std::string::npos)
      << refused.error().display();
}

}  // namespace
}  // namespace ov::platform
