/*
 * Checks base64_encode on the RFC 4648 test vectors, covering both padding lengths, and on bytes
 * with the high bit set and a trailing zero.
 */
#include "desktop/shell/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::desktop {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : rows) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), encoded) << plain;
  }
  // FF FE FD encode to "//79", and the lone zero byte gives "AA==", so high bytes and zeros are
  // encoded like any other.
  const std::vector<std::uint8_t> high = {0xFF, 0xFE, 0xFD, 0x00};
  EXPECT_EQ(base64_encode(high), "//79AA==");
}

}  // namespace
}  // namespace ov::desktop
