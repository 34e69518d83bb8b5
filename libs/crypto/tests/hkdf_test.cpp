/*
 * Checks hkdf_sha256 against published vectors and at its output-length limits. It then pins two
 * derivations of the kdf layer, so any change in their output is caught.
 */
#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/kdf.h"
#include "crypto/labels.h"
#include "test_hex.h"

namespace ov::crypto {
namespace {

using testing::hex;

// Bytes from `from` up to `to` - 1: range(0, 13) is 0x00 through 0x0c, 13 bytes in all.
Bytes range(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

struct HkdfCase {
  const char* name;
  Bytes salt, ikm, info;
  std::size_t len;
  const char* okm;
};

TEST(HkdfTest, Rfc5869Vectors) {
  const HkdfCase cases[] = {
      {"case 1", range(0, 13), Bytes(22, 0x0b), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2 (long inputs)", range(0x60, 0xb0), range(0, 0x50), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
       "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3 (no salt, no info)",
       {},
       Bytes(22, 0x0b),
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& row : cases) {
    auto okm = hkdf_sha256(row.salt, row.ikm, row.info, row.len);
    // ASSERT rather than EXPECT, since the next line dereferences okm.
    ASSERT_TRUE(okm) << row.name;
    EXPECT_EQ(to_hex(*okm), row.okm) << row.name;
  }
}

TEST(HkdfTest, AbsentSaltIsThirtyTwoZeros) {
  const Bytes ikm = range(0, 32);
  // No salt must give the same output as an explicit salt of 32 zero bytes, the SHA-256 output
  // length.
  EXPECT_EQ(hkdf_sha256({}, ikm, {}, 32), hkdf_sha256(Bytes(32, 0), ikm, {}, 32));
}

TEST(HkdfTest, OutputLengthLimit) {
  // kHkdfMaxLen itself succeeds and one byte more fails. A length of zero gives an empty result,
  // not an error.
  EXPECT_TRUE(hkdf_sha256({}, Bytes{1}, {}, kHkdfMaxLen));
  EXPECT_FALSE(hkdf_sha256({}, Bytes{1}, {}, kHkdfMaxLen + 1));
  EXPECT_EQ(hkdf_sha256({}, Bytes{1}, {}, 0), Bytes{});
}

// Values computed independently (Python hmac/hashlib) so a change to the label texts or
// to the input layout, which would break every peer, fails here.
TEST(KdfTest, PinnedDerivations) {
  const Bytes32 a = testing::iota32(0);
  const Bytes32 b = testing::iota32(32);
  EXPECT_EQ(to_hex(derive_key(a, kDirectV1Label).bytes()),
            "fbcfb1252c7a7b34126c6dbcc2162f8a88534bcbe624740d3e4bb9924913c2cc");
  EXPECT_EQ(to_hex(derive_joint_key(a, b, kBridgeV2Label).bytes()),
            "df5daef25c0bee94973b572225c90b3a13ee4314d9c0631b21ce7c37913d6321");
}

}  // namespace
}  // namespace ov::crypto
