#include "crypto/aead.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "crypto/init.h"

namespace ov::crypto::aead {
namespace {

constexpr std::size_t kBlock = 64;

void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Tag encrypt_in_place(View32 key, const Nonce& nonce, ByteView aad, std::span<std::uint8_t> text) {
  (void)crypto_init();
  Tag tag;
  unsigned long long tag_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          text.data(), tag.data(), &tag_len, text.data(), text.size(), aad.data(), aad.size(),
          nullptr, nonce.data(), key.data()) != 0) {
    throw std::logic_error("加密不会失败（无内存限制场景）");
  }
  return tag;
}

bool verify(View32 key, const Nonce& nonce, ByteView aad, ByteView ciphertext,
            std::span<const std::uint8_t, kTagLen> tag) {
  (void)crypto_init();
  // RFC 8439 2.8: the one-time key is the first half of keystream block 0; the MAC runs
  // over aad, zero pad, ciphertext, zero pad, then both lengths as little-endian u64.
  std::array<std::uint8_t, 32> mac_key;
  crypto_stream_chacha20_ietf(mac_key.data(), mac_key.size(), nonce.data(), key.data());
  crypto_onetimeauth_poly1305_state state;
  crypto_onetimeauth_poly1305_init(&state, mac_key.data());
  static constexpr std::array<std::uint8_t, 16> kPad{};
  crypto_onetimeauth_poly1305_update(&state, aad.data(), aad.size());
  crypto_onetimeauth_poly1305_update(&state, kPad.data(), (16 - aad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&state, ciphertext.data(), ciphertext.size());
  crypto_onetimeauth_poly1305_update(&state, kPad.data(), (16 - ciphertext.size() % 16) % 16);
  std::array<std::uint8_t, 16> lengths;
  store_le64(lengths.data(), aad.size());
  store_le64(lengths.data() + 8, ciphertext.size());
  crypto_onetimeauth_poly1305_update(&state, lengths.data(), lengths.size());
  Tag computed;
  crypto_onetimeauth_poly1305_final(&state, computed.data());
  sodium_memzero(&state, sizeof state);
  sodium_memzero(mac_key.data(), mac_key.size());
  return crypto_verify_16(computed.data(), tag.data()) == 0;
}

void decrypt_at(View32 key, const Nonce& nonce, std::size_t offset, ByteView part,
                std::span<std::uint8_t> out) {
  (void)crypto_init();
  assert(out.size() == part.size());
  // Message byte i uses keystream block 1 + i / 64 (block 0 keyed the MAC).
  std::size_t done = 0;
  auto counter = static_cast<std::uint32_t>(1 + offset / kBlock);
  const std::size_t skip = offset % kBlock;
  if (skip != 0 && !part.empty()) {
    std::array<std::uint8_t, kBlock> stream{};
    crypto_stream_chacha20_ietf_xor_ic(stream.data(), stream.data(), kBlock, nonce.data(),
                                       counter, key.data());
    done = std::min(kBlock - skip, part.size());
    for (std::size_t i = 0; i < done; ++i) out[i] = part[i] ^ stream[skip + i];
    sodium_memzero(stream.data(), stream.size());
    ++counter;
  }
  if (done < part.size()) {
    crypto_stream_chacha20_ietf_xor_ic(out.data() + done, part.data() + done, part.size() - done,
                                       nonce.data(), counter, key.data());
  }
}

}  // namespace ov::crypto::aead
