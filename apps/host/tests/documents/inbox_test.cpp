/*
 * Tests for the host's document inbox: where its folder is placed, how prepare_inbox and
 * ensure_inbox create and check it, how validate_file_name cleans or refuses a name, how
 * unique_inbox_name picks a free name, how list_inbox lists the folder and how
 * resolve_inbox_document opens a file for sending. Each test builds its own folder under a TempDir
 * and fills it with write_file, symlinks, directories or FIFOs. Results are std::expected values,
 * and the error side carries the exact message text the host reports, so the tests compare whole
 * strings or their prefixes.
 */
#include "host/documents/inbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "host/tests/test_support.h"
#include "tests/support/leased_file.h"

namespace ov::host {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Creates or truncates the file and fills it with the given number of 'x' bytes. The temporary
// stream is destroyed at the end of the statement, so the file is flushed and closed before the
// next line runs. A count of 0 gives an empty file, which the listing test uses to make many
// entries cheaply.
void write_file(const fs::path& path, std::size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// PUBLIC is used when it is set, with Documents/ovalink appended. Otherwise HOME is the base. The
// inner scope restores PUBLIC before the fallback half runs.
TEST(InboxTest, LivesUnderPublicElseTheHome) {
  {
    ScopedEnv pub("PUBLIC", "/srv/shared");
    EXPECT_EQ(host_inbox_dir(), fs::path("/srv/shared/Documents/ovalink"));
  }
  // The fallback half needs PUBLIC out of the way so that HOME decides the path.
  ScopedEnv pub("PUBLIC", nullptr);
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(host_inbox_dir(), fs::path("/home/tester/Documents/ovalink"));
}

// The first prepare_inbox creates both nested folders. The second runs over the existing folder,
// and that call removes a regular leftover with the .ov-partial- prefix. An unrelated file and a
// directory with the same prefix are left in place.
TEST(InboxTest, IsCreatedPrivateAndSweptOfOurLeftoversOnly) {
  TempDir dir;
  const fs::path inbox = dir.path() / "Documents" / "ovalink";
  ASSERT_TRUE(prepare_inbox(inbox));
  struct stat st {};
  ASSERT_EQ(::stat(inbox.c_str(), &st), 0);
  // Only the permission bits are compared: 0700 is owner-only access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  write_file(inbox / ".ov-partial-3-7-00ff", 5);
  write_file(inbox / "keep.txt", 5);
  fs::create_directory(inbox / ".ov-partial-dir");
  ASSERT_TRUE(prepare_inbox(inbox));
  EXPECT_FALSE(fs::exists(inbox / ".ov-partial-3-7-00ff"));
  EXPECT_TRUE(fs::exists(inbox / "keep.txt"));
  EXPECT_TRUE(fs::exists(inbox / ".ov-partial-dir"));
  // No directory can be created under /proc/self, so ensure_inbox fails and its message starts
  // with the create-failure prefix.
  EXPECT_FALSE(ensure_inbox("/proc/self/ovalink").has_value());
  EXPECT_TRUE(ensure_inbox("/proc/self/ovalink").error().starts_with("无法创建收件箱："));
}

// Each row pairs a raw name with either its cleaned form or the exact refusal text. Outer
// whitespace is trimmed, including U+3000 and U+00A0. Trailing dots and spaces are dropped, so
// "notes. . ." becomes "notes", while "..." trims to nothing and is invalid. Separators, ':',
// wildcards, quotes, angle brackets, '|' and control characters (tab, DEL, U+0085) are illegal.
// That check catches "../secret.txt" before path logic runs. Device names CON, NUL, COM1-9 and
// LPT1-9 are invalid in any case and with any extension, but COM0 is also refused while CON2,
// COM10 and LPTX pass. The limit is 180 bytes.
TEST(InboxTest, NamesAreCleanedOrRefused) {
  struct Row {
    std::string name;
    std::string want;  // cleaned name, or the error text
    bool ok;
  };
  const std::string invalid = "文件名无效";
  const std::string illegal = "文件名含有非法字符";
  const Row rows[] = {
      {"  report.pdf  ", "report.pdf", true},
      {"notes. . .", "notes", true},
      {"\u3000报告.txt\u00a0", "报告.txt", true},
      {"...", invalid, false},
      {" ", invalid, false},
      {"", invalid, false},
      {"..", invalid, false},
      {"a/b.txt", illegal, false},
      {"a\\b", illegal, false},
      {"c:x", illegal, false},
      {"what?", illegal, false},
      {"x|y", illegal, false},
      {"a\tb", illegal, false},
      {"a*b", illegal, false},
      {"a\"b", illegal, false},
      {"a<b>", illegal, false},
      {"a\x7f", illegal, false},
      {"a\u0085b", illegal, false},
      {"..\\secret.txt", illegal, false},
      {"../secret.txt", illegal, false},
      {"con", invalid, false},
      {"Con.txt", invalid, false},
      {"nul.tar.gz", invalid, false},
      {"COM1", invalid, false},
      {"lpt9.doc", invalid, false},
      {"COM0", invalid, false},
      {"CON2", "CON2", true},
      {"console.txt", "console.txt", true},
      {"COM10", "COM10", true},
      {"LPTX", "LPTX", true},
      {std::string(180, 'a'), std::string(180, 'a'), true},
      {std::string(181, 'a'), invalid, false},
  };
  for (const Row& row : rows) {
    const auto got = validate_file_name(row.name);
    if (row.ok) {
      EXPECT_EQ(got, row.want) << row.name;
    } else {
      // Comparing against std::unexpected checks both that the error side was taken and its text.
      // The raw name is streamed so that a failing row can be identified.
      EXPECT_EQ(got, std::unexpected(row.want)) << row.name;
    }
  }
}

// unique_inbox_name returns the full path and the chosen name. Numbering starts at 2 and skips
// taken numbers: with report.pdf and "report (2).pdf" present, it yields "report (3).pdf". The
// counter goes before the last extension, so "archive.tar.gz" becomes "archive.tar (2).gz". A name
// whose only dot is leading, like ".profile", or one with no dot gets the counter at the end.
TEST(InboxTest, TakenNamesGetNumberedFreeOnes) {
  TempDir dir;
  const fs::path inbox = dir.path();
  write_file(inbox / "report.pdf", 1);
  EXPECT_EQ(unique_inbox_name(inbox, "report.pdf")->second, "report (2).pdf");
  write_file(inbox / "report (2).pdf", 1);
  EXPECT_EQ(unique_inbox_name(inbox, "report.pdf")->second, "report (3).pdf");
  write_file(inbox / "archive.tar.gz", 1);
  EXPECT_EQ(unique_inbox_name(inbox, "archive.tar.gz")->second, "archive.tar (2).gz");
  write_file(inbox / ".profile", 1);
  EXPECT_EQ(unique_inbox_name(inbox, ".profile")->second, ".profile (2)");
  write_file(inbox / "README", 1);
  EXPECT_EQ(unique_inbox_name(inbox, "README")->second, "README (2)");
  // A free name is returned unchanged, so the path is just inbox/name.
  EXPECT_EQ(unique_inbox_name(inbox, "fresh.txt")->first, inbox / "fresh.txt");
  // A dangling link takes its name too: the final file must never land behind a link.
  fs::create_symlink(dir.path() / "nowhere", inbox / "dangling.txt");
  EXPECT_EQ(unique_inbox_name(inbox, "dangling.txt")->second, "dangling (2).txt");
  // Appending " (2)" to 177 characters gives 181, one past the 180 that validate_file_name
  // accepts. The test expects the too-many-same-names error here, not a shortened name.
  const std::string long_name(177, 'n');
  write_file(inbox / long_name, 1);
  EXPECT_EQ(unique_inbox_name(inbox, long_name),
            std::unexpected(std::string("收件箱中同名文件过多")));
}

// Only visible regular files are listed. The partial leftover, the dotfile, the directory, the
// symlink and the FIFO are all left out. Order is by bytes, so "B.txt" (0x42) comes before "a.txt"
// (0x61). The pair's first member is the folder path as text.
TEST(InboxTest, ListingShowsVisibleRegularFilesInByteOrder) {
  TempDir dir;
  const fs::path inbox = dir.path();
  write_file(inbox / "a.txt", 3);
  write_file(inbox / "B.txt", 5);
  write_file(inbox / ".ov-partial-3-7", 1);
  write_file(inbox / ".hidden", 1);
  fs::create_directory(inbox / "folder");
  fs::create_symlink(inbox / "a.txt", inbox / "link.txt");
  ASSERT_EQ(::mkfifo((inbox / "pipe").c_str(), 0600), 0);
  const auto listing = list_inbox(inbox);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->first, inbox.string());
  ASSERT_EQ(listing->second.size(), 2u);
  EXPECT_EQ(listing->second[0].name, "B.txt");
  EXPECT_EQ(listing->second[0].size, 5u);
  EXPECT_EQ(listing->second[1].name, "a.txt");
  // The 210 empty files f000..f209 plus the two .txt files make 212 visible entries, and the
  // listing is cut to 200.
  for (int i = 0; i < 210; ++i) write_file(inbox / fmt::format("f{:03}", i), 0);
  EXPECT_EQ(list_inbox(inbox)->second.size(), 200u);
  // A missing folder is an error with the read-failure prefix, not an empty listing.
  EXPECT_TRUE(list_inbox(inbox / "missing").error().starts_with("无法读取收件箱："));
}

// The name is trimmed first (" doc.txt " becomes doc.txt), and the result carries the name, the
// size and an open descriptor. A symlink (even one to a real file outside the inbox), a dangling
// link, a directory, a FIFO and an absent name all get the same not-found text, so the reply does
// not tell them apart. Bad names carry validate_file_name's own text. Every one of these refusals
// uses Reply::Reject.
TEST(InboxTest, OnlyRegularFilesInsideTheInboxAreOpenedForSending) {
  TempDir dir;
  const fs::path inbox = dir.path() / "inbox";
  fs::create_directory(inbox);
  write_file(inbox / "doc.txt", 10);
  write_file(dir.path() / "secret.txt", 4);
  fs::create_symlink(dir.path() / "secret.txt", inbox / "link.txt");
  fs::create_symlink(dir.path() / "nowhere", inbox / "dangling.txt");
  fs::create_directory(inbox / "folder");
  ASSERT_EQ(::mkfifo((inbox / "pipe").c_str(), 0600), 0);
  const auto doc = resolve_inbox_document(inbox, " doc.txt ");
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  EXPECT_EQ(doc->name(), "doc.txt");
  EXPECT_EQ(doc->size(), 10u);
  EXPECT_GE(doc->fd(), 0);
  const std::pair<std::string, std::string> refused[] = {
      {"link.txt", "找不到文件：link.txt"},       {"dangling.txt", "找不到文件：dangling.txt"},
      {"folder", "找不到文件：folder"},           {"pipe", "找不到文件：pipe"},
      {"missing.txt", "找不到文件：missing.txt"}, {"..\\secret.txt", "文件名含有非法字符"},
      {"../secret.txt", "文件名含有非法字符"},    {"..", "文件名无效"},
  };
  for (const auto& [name, text] : refused) {
    const auto got = resolve_inbox_document(inbox, name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error(), (DocumentRefusal{DocumentRefusal::Reply::Reject, text})) << name;
  }
}

// The lease held by LeasedFile makes the host's open fail with EAGAIN. That is reported as
// Reply::Error with the strerror text, unlike the Reject used for names that are not there.
TEST(InboxTest, ADocumentThatCannotBeOpenedIsAnErrorNotAMissingName) {
  TempDir dir;
  const fs::path inbox = dir.path() / "inbox";
  fs::create_directory(inbox);
  write_file(inbox / "busy.txt", 10);
  const testsupport::LeasedFile lease(inbox / "busy.txt");
  // strerror(errno) shows why taking the lease failed.
  ASSERT_TRUE(lease.ok()) << std::strerror(errno);
  const auto got = resolve_inbox_document(inbox, "busy.txt");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (DocumentRefusal{DocumentRefusal::Reply::Error,
                                          "无法读取文件：Resource temporarily unavailable"}));
}

// ensure_inbox refuses a folder that is a symlink and one that other users can write to. The
// message names the path and the reason, and prepare_inbox returns false for the same folder.
// After chmod back to 0700 the same folder passes, so the check reads the current mode.
TEST(InboxTest, AFolderThatIsALinkOrOpenToOthersIsNotUsed) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  write_file(elsewhere / "secret.txt", 6);
  fs::create_directory(dir.path() / "Documents");
  const fs::path inbox = dir.path() / "Documents" / "ovalink";
  // The link points at a real directory that holds a file, so the refusal is about the link
  // itself, not its target.
  fs::create_directory_symlink(elsewhere, inbox);
  const auto linked = ensure_inbox(inbox);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "收件箱不可用：" + inbox.string() + " 不可信（是符号链接），拒绝使用");
  EXPECT_FALSE(prepare_inbox(inbox));

  // fs::remove on a symlink deletes only the link; the elsewhere directory stays.
  fs::remove(inbox);
  fs::create_directory(inbox);
  ::chmod(inbox.c_str(), 0777);
  // The refusal message includes the mode in octal, here 0777.
  const auto open = ensure_inbox(inbox);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(),
            "收件箱不可用：" + inbox.string() + " 不可信（其他用户可写，权限 0777），拒绝使用");
  ::chmod(inbox.c_str(), 0700);
  EXPECT_TRUE(ensure_inbox(inbox).has_value());
}

}  // namespace
}  // namespace ov::host
