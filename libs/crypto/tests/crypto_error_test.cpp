/*
 * Pins three texts for each of three CryptoError kinds: display, debug and pretty debug. It also
 * checks that none has a cause. The pretty form of BadCiphertextLen(27) puts the number on its own
 * indented line, followed by a comma.
 */
#include "crypto/crypto_error.h"

#include <gtest/gtest.h>

namespace ov::crypto {
namespace {

TEST(CryptoErrorTest, Texts) {
  struct Row {
    CryptoError error;
    const char* display;
    const char* debug;
    const char* pretty;
  };
  const Row rows[] = {
      {CryptoError::decrypt_failed(), "解密失败（密钥不匹配或数据被篡改）", "DecryptFailed",
       "DecryptFailed"},
      {CryptoError::bad_ciphertext_len(27), "密文长度非法: 27", "BadCiphertextLen(27)",
       "BadCiphertextLen(\n    27,\n)"},
      {CryptoError::low_order_key(), "对端公钥为低阶点（X25519 共享密钥全零）", "LowOrderKey",
       "LowOrderKey"},
  };
  for (const auto& row : rows) {
    // The debug text is streamed as the failure label, so a failing row is named.
    EXPECT_EQ(row.error.display(), row.display) << row.debug;
    EXPECT_EQ(row.error.debug(), row.debug);
    EXPECT_EQ(row.error.debug_pretty(), row.pretty) << row.debug;
    EXPECT_EQ(row.error.cause(), nullptr) << row.debug;
  }
}

}  // namespace
}  // namespace ov::crypto
