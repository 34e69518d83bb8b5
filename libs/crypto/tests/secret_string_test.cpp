/*
 * Checks SecretString's content equality, that copies stay separate while a move empties the
 * source, and that wipe_text zeroes a string's bytes without shrinking it.
 */
#include "crypto/secret_string.h"

#include <gtest/gtest.h>

#include <string>

namespace ov::crypto {
namespace {

TEST(SecretStringTest, HoldsItsTextAndComparesByContent) {
  const SecretString token("0a1b2c");
  EXPECT_EQ(token.view(), "0a1b2c");
  EXPECT_EQ(token.size(), 6u);
  EXPECT_TRUE(token == "0a1b2c");
  EXPECT_FALSE(token == "0a1b2d");
  // A shorter text differs from the token, even though it is a prefix of it.
  EXPECT_FALSE(token == "0a1b2");
  EXPECT_TRUE(token == SecretString(std::string("0a1b2c")));
  // An empty SecretString equals the empty text.
  EXPECT_TRUE(SecretString() == "");
  EXPECT_TRUE(SecretString().empty());
}

TEST(SecretStringTest, CopiesAreIndependentAndMovedFromIsEmpty) {
  SecretString a("first");
  SecretString b = a;
  EXPECT_TRUE(b == "first");
  SecretString c(std::move(a));
  EXPECT_TRUE(c == "first");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  b = SecretString("second");
  EXPECT_TRUE(b == "second");
  c = b;
  EXPECT_TRUE(c == "second");
  // After copy assignment both still hold the text, so the copy did not take b's buffer.
  EXPECT_TRUE(b == "second");
}

TEST(SecretStringTest, WipeTextZeroesABufferInPlace) {
  std::string text = "sessions.json with a token";
  const std::size_t size = text.size();
  wipe_text(text);
  // The size stays the same, so the string is now that many zero characters.
  EXPECT_EQ(text, std::string(size, '\0'));
}

}  // namespace
}  // namespace ov::crypto
