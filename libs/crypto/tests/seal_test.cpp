/*
 * Tests the ChaCha20-Poly1305 layer and the sealed boxes built on it. The aead functions are
 * checked against the published vector and against libsodium's one-call AEAD at many lengths, and
 * decrypt_at at many offsets. seal, unseal and seal_in_place are checked for layout, fresh nonces,
 * and rejection of short, altered or wrongly keyed boxes. VerifiedBox is checked over ranges on
 * both sides of its 192-byte seam and after a move.
 */
#include "crypto/seal.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "crypto/aead.h"
#include "crypto/random.h"
#include "test_hex.h"

namespace ov::crypto {
namespace {

using testing::hex;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes pattern(std::size_t n) {
  Bytes out(n);
  // The values wrap at 256: i = 36 gives 255, and i = 37 gives 262, which wraps to 6.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// RFC 8439 2.8.2.
struct Rfc8439 : ::testing::Test {
  Bytes32 key = testing::iota32(0x80);
  aead::Nonce nonce = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = text_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  Bytes ciphertext =
      hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
          "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
          "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  Bytes tag = hex("1ae10b594f09e26a7e902ecbd0600691");
};

TEST_F(Rfc8439, EncryptGivesTheVector) {
  Bytes text = plaintext;
  // The plaintext is overwritten with ciphertext in place, and the tag comes back separately.
  const aead::Tag got = aead::encrypt_in_place(key, nonce, aad, text);
  EXPECT_EQ(text, ciphertext);
  EXPECT_EQ(Bytes(got.begin(), got.end()), tag);
}

TEST_F(Rfc8439, VerifyThenDecryptAtEverySplit) {
  const auto tag_view = std::span<const std::uint8_t, aead::kTagLen>(tag.data(), aead::kTagLen);
  ASSERT_TRUE(aead::verify(key, nonce, aad, ciphertext, tag_view));
  // The same bytes with empty associated data must fail, so the tag covers the aad.
  EXPECT_FALSE(aead::verify(key, nonce, {}, ciphertext, tag_view));  // aad is authenticated
  // Decrypt in two pieces split at every position: block boundaries and inside blocks.
  for (std::size_t split = 0; split <= ciphertext.size(); ++split) {
    Bytes out(ciphertext.size());
    const ByteView all(ciphertext);
    aead::decrypt_at(key, nonce, 0, all.first(split), std::span(out).first(split));
    // The second call starts at keystream position split, so it must pick up inside a 64-byte
    // block whenever split is not a multiple of 64.
    aead::decrypt_at(key, nonce, split, all.subspan(split), std::span(out).subspan(split));
    ASSERT_EQ(out, plaintext) << "split " << split;
  }
}

// Our encryption makes its keystream in runs of its own choosing; every length (all ends of
// a run and of a block) must give exactly the bytes of libsodium's one-call AEAD.
TEST(AeadTest, EncryptMatchesLibsodiumAtEveryLength) {
  const Bytes32 key = random_32();
  const aead::Nonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes aad = text_bytes("aad");
  std::vector<std::size_t> lengths;
  // Every length up to 1100, then lengths on either side of 4096, and one length past 65536.
  for (std::size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
  for (std::size_t n : {4095u, 4096u, 4097u, 65536u + 77u}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    // Each length is run twice: with no associated data and with three bytes of it.
    for (const ByteView ad : {ByteView{}, ByteView(aad)}) {
      const Bytes plain = pattern(n);
      Bytes ours = plain;
      const aead::Tag tag = aead::encrypt_in_place(key, nonce, ad, ours);
      // One spare byte: libsodium's pointers must not be null, even for an empty message.
      Bytes theirs(n + 1);
      const Bytes plain_or_spare = n == 0 ? Bytes(1) : plain;
      aead::Tag their_tag;
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          theirs.data(), their_tag.data(), nullptr, plain_or_spare.data(), n, ad.data(), ad.size(),
          nullptr, nonce.data(), key.data());
      // The spare byte is dropped so the two outputs have the same length.
      theirs.resize(n);
      ASSERT_EQ(ours, theirs) << n << " aad " << ad.size();
      ASSERT_EQ(tag, their_tag) << n << " aad " << ad.size();
    }
  }
}

TEST(AeadTest, DecryptAtAnyOffsetAndLength) {
  const Bytes32 key = random_32();
  const aead::Nonce nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const Bytes plain = pattern(1500);
  Bytes cipher = plain;
  (void)aead::encrypt_in_place(key, nonce, {}, cipher);
  // Offsets on either side of the 64-byte block edges at 64 and 256. The length steps by 7 until
  // the range would pass the end.
  for (const std::size_t offset : {0u, 1u, 14u, 63u, 64u, 65u, 200u, 256u, 257u}) {
    for (std::size_t n = 0; offset + n <= plain.size(); n += 7) {
      Bytes out(n);
      aead::decrypt_at(key, nonce, offset, ByteView(cipher).subspan(offset, n), out);
      ASSERT_TRUE(
          std::equal(out.begin(), out.end(), plain.begin() + static_cast<std::ptrdiff_t>(offset)))
          << "offset " << offset << " length " << n;
    }
  }
}

TEST(SealTest, LayoutAndRoundTrip) {
  const Bytes32 key = random_32();
  for (std::size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 1000u}) {
    const Bytes plain = pattern(n);
    const Bytes box = seal(key, plain);
    // The overhead is 28 bytes: a 12-byte nonce and a 16-byte tag. Even an empty plaintext gives a
    // 28-byte box.
    ASSERT_EQ(box.size(), n + 28) << n;
    auto back = unseal(key, box);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, plain) << n;
  }
}

TEST(SealTest, FreshNonceEveryCall) {
  const Bytes32 key = random_32();
  const Bytes plain = text_bytes("same text");
  const Bytes a = seal(key, plain);
  const Bytes b = seal(key, plain);
  EXPECT_NE(a, b);
  // The first 12 bytes are the nonce, so they must differ too.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
}

TEST(SealTest, ShortBoxes) {
  const Bytes32 key = random_32();
  // 27 is one byte short of an empty box. Each length must come back inside the error, from both
  // unseal and VerifiedBox::open.
  for (std::size_t n : {0u, 1u, 12u, 27u}) {
    auto result = unseal(key, Bytes(n));
    ASSERT_FALSE(result) << n;
    EXPECT_EQ(result.error(), CryptoError::bad_ciphertext_len(n)) << n;
    auto verified = VerifiedBox::open(key, Bytes(n));
    ASSERT_FALSE(verified) << n;
    EXPECT_EQ(verified.error(), CryptoError::bad_ciphertext_len(n)) << n;
  }
}

TEST(SealTest, EveryFlippedBitFailsToOpen) {
  const Bytes32 key = random_32();
  const Bytes box = seal(key, text_bytes("hello"));
  // A box of "hello" is 33 bytes, so this makes 264 single-bit changes across the nonce,
  // ciphertext and tag.
  for (std::size_t bit = 0; bit < box.size() * 8; ++bit) {
    Bytes bad = box;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto result = unseal(key, bad);
    ASSERT_FALSE(result) << "bit " << bit;
    EXPECT_EQ(result.error(), CryptoError::decrypt_failed()) << "bit " << bit;
    // open must reject the same boxes, since it checks the same tag before any decryption.
    ASSERT_FALSE(VerifiedBox::open(key, bad)) << "bit " << bit;
  }
}

TEST(SealTest, WrongKeyFailsToOpen) {
  const Bytes box = seal(random_32(), text_bytes("hello"));
  EXPECT_EQ(unseal(random_32(), box).error(), CryptoError::decrypt_failed());
}

TEST(SealTest, SealInPlaceMatchesSeal) {
  const Bytes32 key = random_32();
  const Bytes plain = pattern(100);
  // 12 bytes of room, 100 bytes of plaintext, then 16 more: a 128-byte buffer.
  Bytes box(12);
  box.insert(box.end(), plain.begin(), plain.end());
  box.resize(box.size() + 16);
  seal_in_place(key, box);
  EXPECT_EQ(unseal(key, box), plain);
}

TEST(VerifiedBoxTest, DecryptsAnyRangeLikeUnseal) {
  const Bytes32 key = random_32();
  for (std::size_t n : {0u, 1u, 14u, 64u, 130u, 4096u}) {
    const Bytes plain = pattern(n);
    const Bytes box = seal(key, plain);
    auto verified = VerifiedBox::open(key, box);
    ASSERT_TRUE(verified) << n;
    ASSERT_EQ(verified->size(), n);
    // Cuts past the end are skipped, so with n = 0 only offset 0 runs and the output is empty.
    const std::size_t cuts[] = {0, 1, 14, 63, 64, 65, 127, n / 2, n};
    for (std::size_t offset : cuts) {
      if (offset > n) continue;
      Bytes out(n - offset);
      verified->decrypt(offset, out);
      EXPECT_EQ(out, Bytes(plain.begin() + static_cast<std::ptrdiff_t>(offset), plain.end()))
          << n << " from " << offset;
    }
  }
}

// The first 192 bytes come from the keystream of the tag check, the rest from one more
// pass: every range that starts or ends near that seam decrypts like unseal.
TEST(VerifiedBoxTest, RangesAcrossTheKeystreamOfTheTagCheck) {
  const Bytes32 key = random_32();
  // Lengths just below, at and above 192 and 256, plus one long box.
  for (const std::size_t n : {191u, 192u, 193u, 255u, 256u, 257u, 1400u}) {
    const Bytes plain = pattern(n);
    const Bytes box = seal(key, plain);
    auto verified = VerifiedBox::open(key, box);
    ASSERT_TRUE(verified) << n;
    for (const std::size_t offset : {0u, 13u, 14u, 128u, 190u, 191u, 192u, 193u, 250u}) {
      // Ends at the offset itself, one past it, at the seam and just after it, and at the end of
      // the box. Rows with an invalid range are skipped, so for n = 191 an offset of 192 never
      // runs.
      for (const std::size_t end : {offset, offset + 1, std::size_t{192}, std::size_t{193}, n}) {
        if (offset > n || end > n || end < offset) continue;
        Bytes out(end - offset);
        verified->decrypt(offset, out);
        EXPECT_TRUE(
            std::equal(out.begin(), out.end(), plain.begin() + static_cast<std::ptrdiff_t>(offset)))
            << n << " [" << offset << ", " << end << ")";
      }
    }
  }
}

// A moved box still decrypts; the one it was moved from holds no keystream any more.
TEST(VerifiedBoxTest, AMovedBoxDecryptsAndItsSourceKeepsNoKeystream) {
  const Bytes32 key = random_32();
  const Bytes plain = pattern(100);
  const Bytes box = seal(key, plain);
  auto verified = VerifiedBox::open(key, box);
  ASSERT_TRUE(verified);
  VerifiedBox moved(std::move(*verified));
  Bytes out(plain.size());
  moved.decrypt(0, out);
  EXPECT_EQ(out, plain);
  Bytes left(plain.size());
  verified->decrypt(0, left);  // NOLINT(bugprone-use-after-move): what a moved box gives
  // The source's output is expected to equal the box's ciphertext bytes, positions 12 through 111,
  // unchanged.
  EXPECT_EQ(left, Bytes(box.begin() + 12, box.begin() + 12 + 100)) << "no keystream, no key";
}

}  // namespace
}  // namespace ov::crypto
