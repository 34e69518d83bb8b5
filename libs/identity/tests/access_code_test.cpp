/*
 * Checks the access-code rules: the 54-character alphabet without look-alike characters, and
 * is_valid_access_code over texts of exactly 12 bytes. It also checks the single error text
 * check_access_code gives for any refusal, and that generated codes pass and cover the whole
 * alphabet.
 */
#include "identity/access_code.h"

#include <gtest/gtest.h>

#include <set>

namespace ov::identity {
namespace {

TEST(AccessCodeTest, AlphabetLeavesOutLookalikes) {
  EXPECT_EQ(kAccessCodeAlphabet.size(), 54u);
  // Building a set proves the 54 characters are all distinct.
  EXPECT_EQ(std::set<char>(kAccessCodeAlphabet.begin(), kAccessCodeAlphabet.end()).size(), 54u);
  for (char c : std::string_view("01IiLlOo")) {
    EXPECT_EQ(kAccessCodeAlphabet.find(c), std::string_view::npos) << c;
  }
}

TEST(AccessCodeTest, Validity) {
  struct Row {
    std::string text;
    bool valid;
  };
  // A valid code has exactly 12 bytes, all from the alphabet. The é row is 12 bytes but fails on
  // its two non-ASCII bytes, and the NUL row is 12 bytes with a NUL last.
  const Row rows[] = {
      {"23456789ABCD", true},
      {"zyxwvutsrqpn", true},
      {"aB3dE5gH7jK9", true},
      {"aB3dE5gH7jKl", false},  // lower-case l
      {"aB3dE5gH7jK0", false},  // digit 0
      {"aB3dE5gH7jK1", false},
      {"aB3dE5gH7jKI", false},
      {"aB3dE5gH7jKL", false},
      {"aB3dE5gH7jKO", false},
      {"aB3dE5gH7jKi", false},
      {"aB3dE5gH7jKo", false},
      {"aB3dE5gH7jK", false},    // 11
      {"aB3dE5gH7jK99", false},  // 13
      {"", false},
      {"aB3dE5gH7j K", false},
      {"aB3dE5gH7j-K", false},
      {"aB3dE5gH7j\xC3\xA9", false},  // 12 bytes ending in é
      {std::string("aB3dE5gH7jK") + '\0', false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_valid_access_code(row.text), row.valid) << "\"" << row.text << "\"";
  }
}

TEST(AccessCodeTest, TheCheckSaysThePipesTextForEveryRefusedCode) {
  // Empty, short and bad-character codes all get the same message and Fault::Peer, whichever rule
  // failed.
  for (const char* text : {"", "1", "1234", "aB3dE5gH7jK", "aB3dE5gH7jKl"}) {
    auto checked = check_access_code(text);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error().chain(), "访问码非法（需 12 位，字符集不含 0/O/1/I/l）");
    EXPECT_EQ(checked.error().fault(), Fault::Peer);
  }
  EXPECT_TRUE(check_access_code("aB3dE5gH7jK9"));
  EXPECT_TRUE(check_access_code(generate_access_code()));
}

TEST(AccessCodeTest, GeneratedCodesAreValidAndUseTheWholeAlphabet) {
  std::set<char> used;
  std::set<std::string> codes;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = generate_access_code();
    ASSERT_TRUE(is_valid_access_code(code)) << code;
    used.insert(code.begin(), code.end());
    codes.insert(code);
  }
  // 24000 draws over 54 characters: missing one has probability ~ 54 * e^-444.
  EXPECT_EQ(used.size(), 54u);
  // Also checks that no two of the 2000 codes repeat.
  EXPECT_EQ(codes.size(), 2000u);
}

}  // namespace
}  // namespace ov::identity
