#pragma once
// ChaCha20-Poly1305 (RFC 8439) pieces under seal/unseal. Decryption is split into a tag
// check and a keystream step at any offset, so a caller can decrypt a verified message
// straight into the buffers that keep it instead of into a copy.
//
// libsodium makes ChaCha20 keystream four blocks at a time with vector instructions for
// about what two lone blocks cost. Sealing and opening therefore both start with one call
// for blocks 0 to 3: block 0 keys the MAC, blocks 1 to 3 cover the first 192 bytes of text;
// the rest of the text, if any, takes one more pass.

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
/// Bytes of text the first keystream call covers besides the MAC key.
inline constexpr std::size_t kHeadLen = 192;
/// The keystream of text bytes [0, kHeadLen): secret, wipe it after use.
using HeadStream = std::array<std::uint8_t, kHeadLen>;

/// Encrypts `text` in place under `key` and `nonce` and returns the tag over `aad` and
/// the ciphertext. A nonce must never repeat under one key: outside known-answer tests
/// use seal(), which draws a fresh one.
Tag encrypt_in_place(View32 key, const Nonce& nonce, ByteView aad, std::span<std::uint8_t> text);

/// True when `tag` authenticates `aad` and the whole `ciphertext` under `key` and
/// `nonce`; compares in constant time and decrypts nothing.
bool verify(View32 key, const Nonce& nonce, ByteView aad, ByteView ciphertext,
            std::span<const std::uint8_t, kTagLen> tag);

/// verify(), which also hands out the keystream of the first kHeadLen text bytes, made by
/// the same call as the MAC key; `head` is all zero when the tag does not verify.
bool verify(View32 key, const Nonce& nonce, ByteView aad, ByteView ciphertext,
            std::span<const std::uint8_t, kTagLen> tag, HeadStream& head);

/// Decrypts `part`, the ciphertext bytes that start at byte `offset` of the message,
/// into `out` (same size; may be the same memory as `part`). Authenticates nothing:
/// call verify() over the whole ciphertext first.
void decrypt_at(View32 key, const Nonce& nonce, std::size_t offset, ByteView part,
                std::span<std::uint8_t> out);

/// decrypt_at() with the `head` that verify() gave: bytes below kHeadLen take no keystream
/// call, and a part that reaches past them takes one pass for the rest.
void decrypt_at(View32 key, const Nonce& nonce, const HeadStream& head, std::size_t offset,
                ByteView part, std::span<std::uint8_t> out);

}  // namespace ov::crypto::aead
