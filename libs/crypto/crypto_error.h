#pragma once
// Failures of authenticated decryption and of key agreement, with their fixed display
// texts.

#include <cstddef>

#include "base/error.h"

namespace ov::crypto {

class CryptoError final : public ErrorBase {
 public:
  enum class Kind { DecryptFailed, BadCiphertextLen, LowOrderKey };

  /// The tag did not verify: wrong key or altered data.
  static CryptoError decrypt_failed() { return CryptoError(Kind::DecryptFailed, 0); }
  /// The sealed part is too short to hold a nonce and a tag; carries its length.
  static CryptoError bad_ciphertext_len(std::size_t len) {
    return CryptoError(Kind::BadCiphertextLen, len);
  }
  /// The peer's X25519 key has low order: the agreed secret would be all zeros.
  static CryptoError low_order_key() { return CryptoError(Kind::LowOrderKey, 0); }

  Kind kind() const { return kind_; }
  /// The length carried by BadCiphertextLen; 0 for the others.
  std::size_t length() const { return len_; }

  std::string display() const override;
  std::string debug() const override { return render_debug(false); }
  std::string debug_pretty() const override { return render_debug(true); }

  friend bool operator==(const CryptoError& a, const CryptoError& b) {
    return a.kind_ == b.kind_ && a.len_ == b.len_;
  }

 private:
  CryptoError(Kind kind, std::size_t len) : kind_(kind), len_(len) {}
  std::string render_debug(bool pretty) const;

  Kind kind_;
  std::size_t len_;
};

}  // namespace ov::crypto
