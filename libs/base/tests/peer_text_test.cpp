/*
 * Checks printable_peer_text row by row. Every input that could drive a terminal, forge a log line
 * or reorder text must come back escaped, while plain and multibyte text stays as it is. A second
 * test covers the cut at the byte limit and checks that an escape is never split.
 */
#include "base/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ov {
namespace {

TEST(PeerTextTest, EscapesWhatCouldDriveATerminalOrForgeALine) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain text 远程桌面", "plain text 远程桌面"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"line\r\n2023-01-01 info forged", "line\\r\\n2023-01-01 info forged"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},
      {"\xe2\x80\xae"
       "txt.exe",
       "\\u202etxt.exe"},
      {"iso \xe2\x81\xa6x\xe2\x81\xa9", "iso \\u2066x\\u2069"},
      {"bad \xff\xfe utf8", "bad \\xff\\xfe utf8"},
      {"back\\slash", "back\\slash"},
  };
  for (const Row& row : rows) EXPECT_EQ(printable_peer_text(row.in), row.out) << row.in;
}

TEST(PeerTextTest, LongTextIsCutAtACharacterBoundary) {
  // 300 bytes against the default 256 keep 256 and gain "…", while exactly 256 bytes come back
  // with no ellipsis.
  EXPECT_EQ(printable_peer_text(std::string(300, 'x')), std::string(256, 'x') + "…");
  EXPECT_EQ(printable_peer_text(std::string(256, 'x')), std::string(256, 'x'));
  // Three-byte characters: 6 bytes allowed keeps two of them whole.
  EXPECT_EQ(printable_peer_text("远程桌面", 7), "远程…");
  // An escape is never split.
  EXPECT_EQ(printable_peer_text("ab\n", 3), "ab…");
  // 65536 newlines become two-byte escapes before the cut, yet the result is still 256 bytes plus
  // the three UTF-8 bytes of "…".
  EXPECT_EQ(printable_peer_text(std::string(64 * 1024, '\n')).size(), 256 + 3);
}

}  // namespace
}  // namespace ov
