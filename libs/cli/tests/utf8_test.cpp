#include "cli/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ov::cli {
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
      {"\xF0\x9F\x98\x80", true, 1},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true, 1},  // U+10FFFF
      {std::string("a\0b", 3), true, 3},
      {"\x80", false, 1},              // lone continuation
      {"\xC0\xAF", false, 2},          // overlong '/'
      {"\xE0\x80\xAF", false, 3},      // overlong
      {"\xED\xA0\x80", false, 3},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false, 4},  // above U+10FFFF
      {"\xE4\xB8", false, 2},          // truncated
      {"\xFE", false, 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << ::testing::PrintToString(row.text);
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
      // An overlong lead byte is never the start of a valid sequence: one per byte.
      {"\xC0\xAF", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_utf8_lossy(row.in), row.out) << ::testing::PrintToString(row.in);
  }
}

}  // namespace
}  // namespace ov::cli
