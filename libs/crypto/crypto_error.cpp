/*
 * Renders each CryptoError kind as a fixed user-facing text and as a debug tuple, plain or pretty.
 */
#include "crypto/crypto_error.h"

#include <fmt/format.h>

namespace ov::crypto {

std::string CryptoError::display() const {
  switch (kind_) {
    case Kind::DecryptFailed: return "解密失败（密钥不匹配或数据被篡改）";
    // Only this kind carries a value, the rejected length, which is formatted into the text.
    case Kind::BadCiphertextLen: return fmt::format("密文长度非法: {}", len_);
    case Kind::LowOrderKey: return "对端公钥为低阶点（X25519 共享密钥全零）";
  }
  // Empty for a kind outside the three.
  return {};
}

std::string CryptoError::render_debug(bool pretty) const {
  switch (kind_) {
    case Kind::DecryptFailed: return debug_tuple("DecryptFailed", {}, pretty);
    case Kind::BadCiphertextLen: return debug_tuple("BadCiphertextLen", {debug_num(len_)}, pretty);
    case Kind::LowOrderKey: return debug_tuple("LowOrderKey", {}, pretty);
  }
  return {};
}

}  // namespace ov::crypto
