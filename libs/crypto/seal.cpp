/*
 * Seals and opens boxes laid out as nonce, ciphertext and tag, always with empty associated data.
 * Sealing takes a nonce from the thread's pool and encrypts through aead; unseal verifies and
 * decrypts a whole box in one libsodium call, while VerifiedBox::open only checks the tag and
 * keeps the head keystream so decrypt can later fill any slice of plaintext.
 */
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
  // Throws for a box too small for nonce and tag; the text is whatever lies between them.
  if (box.size() < kSealOverhead) throw std::logic_error("seal_in_place: box without room");
  const aead::Nonce nonce = fresh_nonce();
  std::copy(nonce.begin(), nonce.end(), box.begin());
  auto text = box.subspan(aead::kNonceLen, box.size() - kSealOverhead);
  const aead::Tag tag = aead::encrypt_in_place(key, nonce, {}, text);
  std::copy(tag.begin(), tag.end(), box.end() - aead::kTagLen);
}

Bytes seal(View32 key, ByteView plaintext) {
  Bytes box(plaintext.size() + kSealOverhead);
  // The plaintext goes after the nonce's room, so seal_in_place encrypts it where it lies.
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
  // Nonce from the front, tag from the back, no associated data, matching what seal_in_place
  // produces.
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
  VerifiedBox opened(key, nonce_of(box), box.subspan(aead::kNonceLen, box.size() - kSealOverhead));
  if (!aead::verify(key, opened.nonce_, {}, opened.ciphertext_, box.last<aead::kTagLen>(),
                    opened.head_)) {
    return std::unexpected(CryptoError::decrypt_failed());
  }
  return opened;
}

VerifiedBox::VerifiedBox(VerifiedBox&& other) noexcept
    : key_(std::move(other.key_)),
      nonce_(other.nonce_),
      ciphertext_(other.ciphertext_),
      head_(other.head_) {
  // The moved-from box no longer holds the head keystream.
  wipe(other.head_);
}

VerifiedBox::~VerifiedBox() { wipe(head_); }

void VerifiedBox::decrypt(std::size_t offset, std::span<std::uint8_t> out) const {
  // Example: offset 150 and 100 bytes take 42 from head_, then 58 from keystream starting at block
  // 4.
  assert(offset <= size() && out.size() <= size() - offset);
  aead::decrypt_at(key_.bytes(), nonce_, head_, offset, ciphertext_.subspan(offset, out.size()),
                   out);
}

}  // namespace ov::crypto
