/*
 * Checks the hashing and hex helpers and how key_from_text turns credential text into a 32-byte
 * key. Exactly 64 hex digits of either case decode to their bytes, and any other text is hashed
 * with SHA-256.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "base/compiler.h"
#include "crypto/credential.h"
#include "test_hex.h"

namespace ov::crypto {
namespace {

using testing::hex;

TEST(HashTest, Sha256KnownAnswers) {
  EXPECT_EQ(to_hex(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashTest, ToHex) {
  // to_hex gives two lowercase digits per byte and keeps the leading zero (0x0A gives "0a"). No
  // bytes give an empty text.
  EXPECT_EQ(to_hex(Bytes{}), "");
  EXPECT_EQ(to_hex(Bytes{0x0A}), "0a");
  EXPECT_EQ(to_hex(Bytes{0x00, 0xff, 0x7b}), "00ff7b");
  EXPECT_EQ(to_hex_upper(Bytes{0xab, 0x01}), "AB01");
}

struct KeyTextCase {
  const char* name;
  std::string text;
  bool decoded;  // true: the digits themselves; false: SHA-256 of the text
};

// g++ 12 falsely reports the string operator+ here as copying more than PTRDIFF_MAX bytes.
OV_GCC12_STRING_CONCAT_FALSE_POSITIVE
TEST(KeyFromTextTest, HexOrHashed) {
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  // Only the first row is exactly 64 hex digits. "0x" plus 62 digits is also 64 characters, but
  // 'x' is not a digit, so it is hashed like the other rows.
  const KeyTextCase cases[] = {
      {"64 mixed-case digits", digits, true},
      {"63 digits", digits.substr(1), false},
      {"65 digits", digits + "0", false},
      {"0x prefix", "0x" + digits.substr(2), false},
      {"leading blank", " " + digits.substr(1), false},
      {"trailing blank", digits.substr(1) + " ", false},
      {"one non-hex character", digits.substr(0, 63) + "g", false},
      {"access code", "K7M2P9QX", false},
      {"empty", "", false},
  };
  for (const auto& row : cases) {
    // Every row goes through the same call; the decoded flag alone chooses which expected value
    // the key must equal.
    const Bytes32 key = key_from_text(row.text);
    if (row.decoded) {
      EXPECT_EQ(Bytes(key.begin(), key.end()), hex(row.text)) << row.name;
    } else {
      EXPECT_EQ(key, sha256(row.text)) << row.name;
    }
  }
}
OV_GCC12_FALSE_POSITIVE_END

TEST(KeyFromTextTest, UpperAndLowerCaseGiveTheSameKeyAndHexRoundTrips) {
  const std::string lower = "a3f0c1d2e3b4a5968778695a4b3c2d1e0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  std::string upper = lower;
  // The cast to unsigned char keeps std::toupper defined for every char value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(key_from_text(upper), key_from_text(lower));
  // to_hex writes lowercase, so the key decoded from the uppercase text gives back the lowercase
  // text.
  EXPECT_EQ(to_hex(key_from_text(upper)), lower);
}

TEST(CredentialKindTest, Names) {
  // Each of the three CredentialKind values must name itself exactly as spelled in the enum.
  EXPECT_EQ(credential_kind_name(CredentialKind::Access), "Access");
  EXPECT_EQ(credential_kind_name(CredentialKind::Session), "Session");
  EXPECT_EQ(credential_kind_name(CredentialKind::Legacy), "Legacy");
}

}  // namespace
}  // namespace ov::crypto
