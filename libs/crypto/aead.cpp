#include "crypto/aead.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>

#include "crypto/init.h"

namespace ov::crypto::aead {
namespace {

constexpr std::size_t kBlock = 64;
// libsodium makes ChaCha20 keystream four or eight blocks at a time with vector
// instructions, and a lone block far slower (here four blocks cost what 1.7 lone blocks
// do). Keystream is therefore always made in runs of four blocks or more; a shorter end
// of a message takes its bytes from a run made into a small buffer.
constexpr std::size_t kRun = 4 * kBlock;
using Run = std::array<std::uint8_t, kRun>;
static_assert(kHeadLen == kRun - kBlock);

void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The keystream run that starts at block `counter`.
void make_run(View32 key, const Nonce& nonce, std::uint32_t counter, Run& run) {
  run.fill(0);
  crypto_stream_chacha20_ietf_xor_ic(run.data(), run.data(), run.size(), nonce.data(), counter,
                                     key.data());
}

// out = in XOR the keystream from the start of block `counter` on (in and out may be the
// same memory). Whole runs and an end of one block go to libsodium directly; a longer end
// takes its bytes from a run made aside.
void xor_stream(View32 key, const Nonce& nonce, std::uint32_t counter, ByteView in,
                std::span<std::uint8_t> out) {
  const std::size_t whole = in.size() - in.size() % kRun;
  const std::size_t direct = in.size() - whole <= kBlock ? in.size() : whole;
  if (direct != 0) {
    crypto_stream_chacha20_ietf_xor_ic(out.data(), in.data(), direct, nonce.data(), counter,
                                       key.data());
  }
  if (direct == in.size()) return;
  Run run;
  make_run(key, nonce, counter + static_cast<std::uint32_t>(whole / kBlock), run);
  for (std::size_t i = whole; i < in.size(); ++i) out[i] = in[i] ^ run[i - whole];
  sodium_memzero(run.data(), run.size());
}

// RFC 8439 2.8: the MAC runs over aad, zero pad, ciphertext, zero pad, then both lengths
// as little-endian u64, keyed with the first half of keystream block 0.
Tag tag_of(std::span<const std::uint8_t, 32> mac_key, ByteView aad, ByteView ciphertext) {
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
  Tag tag;
  crypto_onetimeauth_poly1305_final(&state, tag.data());
  sodium_memzero(&state, sizeof state);
  return tag;
}

}  // namespace

Tag encrypt_in_place(View32 key, const Nonce& nonce, ByteView aad, std::span<std::uint8_t> text) {
  (void)crypto_init();
  // One run covers block 0, which keys the MAC, and the first three blocks of text.
  Run first;
  make_run(key, nonce, 0, first);
  const std::size_t head = std::min(text.size(), kRun - kBlock);
  for (std::size_t i = 0; i < head; ++i) text[i] ^= first[kBlock + i];
  const auto rest = text.subspan(head);
  xor_stream(key, nonce, kRun / kBlock, rest, rest);
  const Tag tag = tag_of(std::span(first).first<32>(), aad, text);
  sodium_memzero(first.data(), first.size());
  return tag;
}

bool verify(View32 key, const Nonce& nonce, ByteView aad, ByteView ciphertext,
            std::span<const std::uint8_t, kTagLen> tag) {
  HeadStream head;
  const bool verified = verify(key, nonce, aad, ciphertext, tag, head);
  sodium_memzero(head.data(), head.size());
  return verified;
}

bool verify(View32 key, const Nonce& nonce, ByteView aad, ByteView ciphertext,
            std::span<const std::uint8_t, kTagLen> tag, HeadStream& head) {
  (void)crypto_init();
  Run first;
  make_run(key, nonce, 0, first);
  const Tag computed = tag_of(std::span(first).first<32>(), aad, ciphertext);
  const bool verified = crypto_verify_16(computed.data(), tag.data()) == 0;
  if (verified) {
    std::copy(first.begin() + kBlock, first.end(), head.begin());
  } else {
    head.fill(0);
  }
  sodium_memzero(first.data(), first.size());
  return verified;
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
    crypto_stream_chacha20_ietf_xor_ic(stream.data(), stream.data(), kBlock, nonce.data(), counter,
                                       key.data());
    done = std::min(kBlock - skip, part.size());
    for (std::size_t i = 0; i < done; ++i) out[i] = part[i] ^ stream[skip + i];
    sodium_memzero(stream.data(), stream.size());
    ++counter;
  }
  xor_stream(key, nonce, counter, part.subspan(done), out.subspan(done));
}

void decrypt_at(View32 key, const Nonce& nonce, const HeadStream& head, std::size_t offset,
                ByteView part, std::span<std::uint8_t> out) {
  assert(out.size() == part.size());
  std::size_t done = 0;
  if (offset < kHeadLen) {
    done = std::min(kHeadLen - offset, part.size());
    for (std::size_t i = 0; i < done; ++i) out[i] = part[i] ^ head[offset + i];
  }
  if (done == part.size()) return;
  // From the end of the head on (or a later offset): block-aligned there, so one pass.
  decrypt_at(key, nonce, offset + done, part.subspan(done), out.subspan(done));
}

}  // namespace ov::crypto::aead
