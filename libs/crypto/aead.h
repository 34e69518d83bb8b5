#pragma once
// ChaCha20-Poly1305 (RFC 8439) pieces under seal/unseal. Decryption is split into a tag
// check and a keystream step at any offset, so a caller can decrypt a verified message
// straight into the buffers that keep it instead of into a copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "crypto/secret.h"

namespace ov::crypto::aead {

inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
using Nonce = std::array<std::uint8_t, kNonceLen>;
using Tag = std::array<std::uint8_t, kTagLen>;

/// Encrypts `text` in place under `key` and `nonce` and returns the tag over `aad` and
/// the ciphertext. A nonce must never repeat under one key: outside known-answer tests
/// use seal(), which draws a fresh one.
Tag encrypt_in_place(View32 key, const Nonce& nonce, ByteView aad, std::span<std::uint8_t> text);

/// True when `tag` authenticates `aad` and the whole `ciphertext` under `key` and
/// `nonce`; compares in constant time and decrypts nothing.
bool verify(View32 key, const Nonce& nonce, ByteView aad, ByteView ciphertext,
            std::span<const std::uint8_t, kTagLen> tag);

/// Decrypts `part`, the ciphertext bytes that start at byte `offset` of the message,
/// into `out` (same size; may be the same memory as `part`). Authenticates nothing:
/// call verify() over the whole ciphertext first.
void decrypt_at(View32 key, const Nonce& nonce, std::size_t offset, ByteView part,
                std::span<std::uint8_t> out);

}  // namespace ov::crypto::aead
