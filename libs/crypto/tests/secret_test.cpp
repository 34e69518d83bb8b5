/*
 * Checks that Secret32 zeroes a moved-from value and keeps copies separate, and that ct_equal and
 * is_zero look at all 32 bytes.
 */
#include "crypto/secret.h"

#include <gtest/gtest.h>

#include "test_hex.h"

namespace ov::crypto {
namespace {

TEST(SecretTest, MovedFromIsWiped) {
  const Bytes32 value = testing::iota32(1);
  Secret32 a(value);
  Secret32 b(std::move(a));
  EXPECT_EQ(b, Secret32(value));
  // A default Secret32 is all zero, so equality with it proves the wipe.
  EXPECT_EQ(a, Secret32());  // NOLINT(bugprone-use-after-move): the wipe is the point
  Secret32 c;
  c = std::move(b);
  EXPECT_EQ(c, Secret32(value));
  EXPECT_EQ(b, Secret32());  // NOLINT(bugprone-use-after-move)
}

TEST(SecretTest, CopiesAreIndependent) {
  Secret32 a(testing::iota32(1));
  Secret32 b = a;
  // Changing the copy must leave the original untouched, as the next two lines check.
  b.mutable_bytes()[0] ^= 1;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.bytes()[0], 1);
}

TEST(SecretTest, CtEqualLooksAtEveryByte) {
  const Bytes32 a = testing::iota32(0);
  for (std::size_t i = 0; i < 32; ++i) {
    Bytes32 b = a;
    // Flipping the top bit at each position in turn catches a comparison that ignores any single
    // byte.
    b[i] ^= 0x80;
    EXPECT_FALSE(ct_equal(a, b)) << i;
  }
  EXPECT_TRUE(ct_equal(a, testing::iota32(0)));
}

TEST(SecretTest, IsZeroLooksAtEveryByte) {
  const Bytes32 zero{};
  EXPECT_TRUE(is_zero(zero));
  for (std::size_t i = 0; i < 32; ++i) {
    Bytes32 b = zero;
    // Setting one byte at a time to 1 must make is_zero false at every position.
    b[i] = 1;
    EXPECT_FALSE(is_zero(b)) << i;
  }
}

}  // namespace
}  // namespace ov::crypto
