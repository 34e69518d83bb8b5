#include "crypto/seal.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "crypto/init.h"
#include "crypto/nonce_pool.h"

namespace ov::crypto {
namespace {

aead::Nonce nonce_of(ByteView box) {
  aead::Nonce nonce;
  std::copy_n(box.begin(), aead::kNonceLen, nonce.begin());
  return nonce;
}

}  // namespace

void seal_in_place(View32 key, std::span<std::uint8_t> box) {
  if (box.size() < kSealOverhead) throw std::logic_error("seal_in_place: box without room");
  const aead::Nonce nonce = fresh_nonce();
  std::copy(nonce.begin(), nonce.end(), box.begin());
  auto text = box.subspan(aead::kNonceLen, box.size() - kSealOverhead);
  const aead::Tag tag = aead::encrypt_in_place(key, nonce, {}, text);
  std::copy(tag.begin(), tag.end(), box.end() - aead::kTagLen);
}

Bytes seal(View32 key, ByteView plaintext) {
  Bytes box(plaintext.size() + kSealOverhead);
  std::copy(plaintext.begin(), plaintext.end(), box.begin() + aead::kNonceLen);
  seal_in_place(key, box);
  return box;
}

std::expected<Bytes, CryptoError> unseal(View32 key, ByteView box) {
  if (box.size() < kSealOverhead)
    return std::unexpected(CryptoError::bad_ciphertext_len(box.size()));
  (void)crypto_init();
  const std::size_t text_len = box.size() - kSealOverhead;
  Bytes plain(text_len);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
          plain.data(), nullptr, box.data() + aead::kNonceLen, text_len,
          box.data() + aead::kNonceLen + text_len, nullptr, 0, box.data(), key.data()) != 0) {
    return std::unexpected(CryptoError::decrypt_failed());
  }
  return plain;
}

std::expected<VerifiedBox, CryptoError> VerifiedBox::open(View32 key, ByteView box) {
  if (box.size() < kSealOverhead)
    return std::unexpected(CryptoError::bad_ciphertext_len(box.size()));
  const aead::Nonce nonce = nonce_of(box);
  const ByteView ciphertext = box.subspan(aead::kNonceLen, box.size() - kSealOverhead);
  const auto tag = box.last<aead::kTagLen>();
  if (!aead::verify(key, nonce, {}, ciphertext, tag)) {
    return std::unexpected(CryptoError::decrypt_failed());
  }
  return VerifiedBox(key, nonce, ciphertext);
}

void VerifiedBox::decrypt(std::size_t offset, std::span<std::uint8_t> out) const {
  assert(offset <= size() && out.size() <= size() - offset);
  aead::decrypt_at(key_.bytes(), nonce_, offset, ciphertext_.subspan(offset, out.size()), out);
}

}  // namespace ov::crypto
