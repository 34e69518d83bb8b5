#pragma once
// Authenticated sealing of session messages: ChaCha20-Poly1305 under a 32-byte key with
// a fresh random 12-byte nonce per box and no associated data.
// A sealed box is nonce (12) ‖ ciphertext (as long as the plaintext) ‖ tag (16).

#include <cstddef>
#include <expected>
#include <span>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "crypto/crypto_error.h"
#include "crypto/secret.h"

namespace ov::crypto {

/// Bytes a sealed box adds to its plaintext: nonce and tag.
inline constexpr std::size_t kSealOverhead = aead::kNonceLen + aead::kTagLen;

/// The sealed box of `plaintext` under `key`, plaintext.size() + 28 bytes. Never fails.
Bytes seal(View32 key, ByteView plaintext);

/// Seals in place: on entry `box` is 12 bytes of room, the plaintext, 16 bytes of room;
/// on return it is the sealed box. Lets a caller build the plaintext right where the
/// box must end up. `box` must be at least 28 bytes long.
void seal_in_place(View32 key, std::span<std::uint8_t> box);

/// The plaintext of a sealed box. Errors: BadCiphertextLen(box.size()) below 28 bytes,
/// DecryptFailed when the tag does not verify (wrong key or altered bytes).
[[nodiscard]] std::expected<Bytes, CryptoError> unseal(View32 key, ByteView box);

/// A sealed box whose tag has been checked. It decrypts any range of its plaintext
/// into memory the caller chooses: the first 192 bytes with the keystream that the tag
/// check made, the rest in one pass. It refers to the box's bytes, which must outlive it;
/// the keystream it keeps is wiped when it is dropped or moved from.
class VerifiedBox {
 public:
  /// Checks the tag of `box`. Errors as unseal().
  [[nodiscard]] static std::expected<VerifiedBox, CryptoError> open(View32 key, ByteView box);

  VerifiedBox(VerifiedBox&& other) noexcept;
  VerifiedBox(const VerifiedBox&) = delete;
  VerifiedBox& operator=(const VerifiedBox&) = delete;
  VerifiedBox& operator=(VerifiedBox&&) = delete;
  ~VerifiedBox();

  /// Length of the plaintext.
  std::size_t size() const { return ciphertext_.size(); }
  /// Decrypts plaintext bytes [offset, offset + out.size()) into `out`; the range must
  /// lie within size().
  void decrypt(std::size_t offset, std::span<std::uint8_t> out) const;

 private:
  VerifiedBox(View32 key, const aead::Nonce& nonce, ByteView ciphertext)
      : key_(key), nonce_(nonce), ciphertext_(ciphertext) {}

  Secret32 key_;
  aead::Nonce nonce_;
  ByteView ciphertext_;
  aead::HeadStream head_{};
};

}  // namespace ov::crypto
