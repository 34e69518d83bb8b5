#include "crypto/crypto_error.h"

#include <fmt/format.h>

namespace ov::crypto {

std::string CryptoError::display() const {
  switch (kind_) {
    case Kind::DecryptFailed: return "解密失败（密钥不匹配或数据被篡改）";
    case Kind::BadCiphertextLen: return fmt::format("密文长度非法: {}", len_);
  }
  return {};
}

std::string CryptoError::render_debug(bool pretty) const {
  switch (kind_) {
    case Kind::DecryptFailed: return debug_tuple("DecryptFailed", {}, pretty);
    case Kind::BadCiphertextLen: return debug_tuple("BadCiphertextLen", {debug_num(len_)}, pretty);
  }
  return {};
}

}  // namespace ov::crypto
