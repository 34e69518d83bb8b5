/*
 * Table-driven check of is_valid_utf8, where each row pairs a byte string with its expected
 * verdict: accepted multi-byte forms up to U+10FFFF and rejected malformed sequences of each kind.
 */
#include "identity/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ov::identity {
namespace {

TEST(Utf8Test, Validity) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\x80", false},              // lone continuation
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // truncated
      {"\xE4\xB8"
       "a",
       false},
      {"\xFE", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << ::testing::PrintToString(row.text);
  }
}

}  // namespace
}  // namespace ov::identity
