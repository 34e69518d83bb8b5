#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ov {
namespace {

TEST(Utf8Test, ValidityAndCounts) {
  struct Row {
    std::string text;
    bool valid;
    std::size_t chars;
  };
  const Row rows[] = {
      {"", true, 0},
      {"plain", true, 5},
      {"视频包:", true, 4},
      {"\xE4\xB8\xAD\xE6\x96\x87", true, 2},
      {"\xC2\x80", true, 1},          // U+0080, the smallest two-byte value
      {"\xEF\xBF\xBF", true, 1},      // U+FFFF
      {"\xF0\x9F\x98\x80", true, 1},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true, 1},  // U+10FFFF
      {std::string("a\0b", 3), true, 3},
      {"\x80", false, 1},              // lone continuation
      {"\xC0\xAF", false, 2},          // overlong '/'
      {"\xC1\xBF", false, 2},          // overlong
      {"\xE0\x80\xAF", false, 3},      // overlong
      {"\xF0\x8F\xBF\xBF", false, 4},  // overlong
      {"\xED\xA0\x80", false, 3},      // surrogate U+D800
      {"\xED\xBF\xBF", false, 3},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false, 4},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 4},  // lead byte past U+10FFFF
      {"\xE4\xB8", false, 2},          // truncated
      {"\xE4\xB8"
       "a",
       false, 3},
      {"\xFE", false, 1},
      {"\xFF", false, 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << ::testing::PrintToString(row.text);
    const Bytes bytes(row.text.begin(), row.text.end());
    EXPECT_EQ(is_valid_utf8(ByteView(bytes)), row.valid) << ::testing::PrintToString(row.text);
    EXPECT_EQ(char_count(row.text), row.chars) << ::testing::PrintToString(row.text);
  }
}

TEST(Utf8Test, LossyReplacesEachMaximalInvalidSubpart) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Row rows[] = {
      {"GUI", "GUI"},
      {"中文", "中文"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"\xE4\xB8"
       "a",
       fffd + "a"},
      {"\xF0\x9F\x98", fffd},
      // An overlong lead byte is never the start of a valid sequence: one per byte.
      {"\xC0\xAF", fffd + fffd},
      // A second byte out of range ends the subpart at the lead byte.
      {"\xE0\x80\xAF", fffd + fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_utf8_lossy(row.in), row.out) << ::testing::PrintToString(row.in);
  }
}

TEST(Utf8Test, TrimsUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u3000x\u00A0", "x"},                    // ideographic space, no-break space
      {"\u2028\u2029\u0085x\u202F\u205F", "x"},  // separators, next line
      {"\u1680\u2000x\u200A", "x"},
      {"\u200Bx", "\u200Bx"},                   // zero-width space is not White_Space
      {std::string(" \xFF "), "\xFF"},          // an ill-formed byte is not space
      {std::string(" \xE3\x80 "), "\xE3\x80"},  // nor a truncated U+3000
  };
  for (const auto& row : rows) {
    EXPECT_EQ(trim_unicode_space(row.in), row.out) << ::testing::PrintToString(row.in);
  }
}

}  // namespace
}  // namespace ov
