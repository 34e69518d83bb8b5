#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "test_hex.h"

namespace ov::crypto {
namespace {

using testing::hex32;

struct X25519Case {
  const char* name;
  const char* scalar;
  const char* u;
  const char* out;
};

TEST(X25519Test, Rfc7748Vectors) {
  const X25519Case cases[] = {
      // RFC 7748 5.2, the single-iteration vectors (the second u has its top bit set,
      // which X25519 must ignore).
      {"5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"5.2 second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // RFC 7748 6.1: Alice's secret with Bob's public key, and Bob's with Alice's.
      {"6.1 Alice", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"6.1 Bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      // 6.1: X25519 of each secret with the base point 9 is its public key.
      {"6.1 Alice public", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
  };
  for (const auto& row : cases) {
    const auto shared = x25519_shared(hex32(row.scalar), hex32(row.u));
    ASSERT_TRUE(shared) << row.name;
    EXPECT_EQ(to_hex(shared->bytes()), row.out) << row.name;
  }
}

TEST(X25519Test, LowOrderKeysAreRefusedWhateverTheOwnSecret) {
  // u values whose X25519 is zero for every clamped scalar: the points of order 1, 2, 4
  // and 8, the non-canonical forms p and p + 1, and forms with the ignored top bit set.
  const char* const low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (= 0)
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1 (= 1)
      "0000000000000000000000000000000000000000000000000000000000000080",  // 0, top bit set
      "0100000000000000000000000000000000000000000000000000000000000080",  // 1, top bit set
  };
  const KeyPair fresh = generate_keypair();
  const Bytes32 rfc_secret =
      hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (const View32 secret : {View32(rfc_secret), fresh.secret.bytes()}) {
    for (const char* u : low_order) {
      const auto shared = x25519_shared(secret, hex32(u));
      ASSERT_FALSE(shared) << u;
      EXPECT_EQ(shared.error(), CryptoError::low_order_key()) << u;
    }
  }
}

TEST(X25519Test, GeneratedPairsAgree) {
  const KeyPair a = generate_keypair();
  const KeyPair b = generate_keypair();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_FALSE(a.secret == b.secret);
  // The secret is kept as drawn: its public key is X25519 with the base point.
  Bytes32 base{};
  base[0] = 9;
  EXPECT_EQ(x25519_shared(a.secret.bytes(), base).value(), Secret32(a.public_key));
  EXPECT_EQ(x25519_shared(a.secret.bytes(), b.public_key).value(),
            x25519_shared(b.secret.bytes(), a.public_key).value());
}

}  // namespace
}  // namespace ov::crypto
