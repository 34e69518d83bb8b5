/*
 * Tests seal_message and open_message end to end. Every fixture row must round-trip through a
 * sealed Bridge payload. Nonces must differ between calls and between threads. Frames of another
 * session must come back as nullopt, and each failure path must return its exact SessionError.
 * payload_with seals arbitrary plaintext with crypto::seal directly, so malformed encodings that
 * seal_message never produces still reach the decoder, including the separate Video path.
 */
#include "session/sealing.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "crypto/random.h"
#include "crypto/seal.h"
#include "message_rows.h"

namespace ov::session {
namespace {

using crypto::CryptoError;
using protocol::FrameError;
using testing::cat;
using testing::hex;

SessionKey make_key(std::uint32_t session_id) {
  // Each test draws a fresh random key. Only the session number is chosen.
  return SessionKey{crypto::Secret32(crypto::random_32()), session_id};
}

Bytes le32(std::uint32_t v) {
  // This is the little-endian u32 used for the session number that prefixes every payload.
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// A Bridge payload sealing arbitrary plaintext, to reach the decoder through open_message.
Bytes payload_with(const SessionKey& key, ByteView plaintext) {
  return cat({le32(key.session_id), crypto::seal(key.key.bytes(), plaintext)});
}

TEST(SealingTest, EveryMessageSurvivesSealAndOpen) {
  const SessionKey key = make_key(0x80000001);
  auto rows = testing::wire_rows();
  // The large Video adds a case with many cipher blocks. Its wire is left empty because only the
  // message is used here.
  rows.push_back({"large Video", SessionMessage::Video{true, 99, Bytes(70000, 0x42)}, {}});
  for (const auto& row : rows) {
    const protocol::Frame frame = seal_message(key, row.message);
    EXPECT_EQ(frame.frame_type, protocol::FrameType::Bridge) << row.name;
    const Bytes encoded = row.message.encode();
    // The payload is 4 session-number bytes plus 28 bytes of seal overhead plus the encoding. Text
    // "hi" encodes to 5 bytes, which gives 37.
    ASSERT_EQ(frame.payload.size(), 4 + 28 + encoded.size()) << row.name;
    EXPECT_EQ(Bytes(frame.payload.begin(), frame.payload.begin() + 4), le32(0x80000001));
    // The sealed part is exactly the encoded message under the key.
    EXPECT_EQ(crypto::unseal(key.key.bytes(), ByteView(frame.payload).subspan(4)), encoded)
        << row.name;
    auto opened = open_message(key, frame.payload);
    ASSERT_TRUE(opened) << row.name << ": " << opened.error().display();
    ASSERT_TRUE(opened->has_value()) << row.name;
    EXPECT_EQ(**opened, row.message) << row.name;
  }
}

TEST(SealingTest, FreshNonceForEveryMessage) {
  const SessionKey key = make_key(5);
  const SessionMessage message = SessionMessage::Text{"same"};
  // Two seals of one message must differ, since each takes its own nonce.
  EXPECT_NE(seal_message(key, message).payload, seal_message(key, message).payload);
}

TEST(SealingTest, OtherSessionIsIgnoredWithoutDecrypting) {
  const SessionKey key = make_key(7);
  // The cases are: session 8 with a single byte, which would be too short to open; session 8 with
  // junk; 0x80000007, which differs from 7 only in its top bit; and a real frame of session 9.
  // Each is turned away on the session number before any length or tag check.
  for (const Bytes& payload :
       {cat({le32(8), hex("00")}), cat({le32(8), Bytes(100, 0xee)}), le32(0x80000007),
        seal_message(make_key(9), SessionMessage::Text{"x"}).payload}) {
    auto opened = open_message(key, payload);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_FALSE(opened->has_value());
  }
}

struct OpenErrorRow {
  const char* name;
  Bytes payload;
  SessionError error;
};

TEST(SealingTest, OpenErrors) {
  const SessionKey key = make_key(7);
  const Bytes good = seal_message(key, SessionMessage::Text{"hello"}).payload;
  Bytes flipped = good;
  // The tag sits at the end of the payload, so this flips a tag bit.
  flipped.back() ^= 0x01;
  Bytes flipped_nonce = good;
  // Byte 4 is the first nonce byte, right after the session number.
  flipped_nonce[4] ^= 0x80;
  // This has the same session number 7 but a fresh random key, so only tag verification can reject
  // it.
  const Bytes other_key = seal_message(SessionKey{make_key(7)}, SessionMessage::Text{"x"}).payload;
  // This is code, keyframe and an 8-byte timestamp with no length. In the rows, a length of 5 over
  // 2 data bytes and a length of 1 over 2 data bytes fail the Video path's length match and fall
  // back to the general decoder. 9 header bytes are under the 14-byte header.
  const Bytes video_head = hex("04 01 0000000000000000");

  // A payload of only the session number leaves a 0-byte sealed part. 31 bytes leave 27, one under
  // the 28-byte minimum. 28 zero bytes pass the length check but fail the tag.
  const OpenErrorRow rows[] = {
      {"empty", {}, FrameError::truncated("raw")},
      {"3 bytes", hex("070000"), FrameError::truncated("raw")},
      {"only the session number", le32(7), CryptoError::bad_ciphertext_len(0)},
      {"31 bytes", cat({le32(7), Bytes(27, 0)}), CryptoError::bad_ciphertext_len(27)},
      {"32 bytes of garbage", cat({le32(7), Bytes(28, 0)}), CryptoError::decrypt_failed()},
      {"flipped tag bit", flipped, CryptoError::decrypt_failed()},
      {"flipped nonce bit", flipped_nonce, CryptoError::decrypt_failed()},
      {"other key", other_key, CryptoError::decrypt_failed()},
      // Decoding errors come back unchanged, also for Video, which opens on its own path.
      {"empty plaintext", payload_with(key, {}), FrameError::truncated("u8")},
      {"unknown code", payload_with(key, hex("07")), SessionError::unknown_kind(7)},
      {"Video data cut", payload_with(key, cat({video_head, hex("05000000 aabb")})),
       FrameError::truncated("raw")},
      {"Video then a byte", payload_with(key, cat({video_head, hex("01000000 aa bb")})),
       SessionError::bad_body("消息体有多余字节")},
      {"Video header cut", payload_with(key, hex("04 01 00000000000000")),
       FrameError::truncated("raw")},
      {"File sub-type 11", payload_with(key, hex("30 0b")),
       SessionError::bad_body("未知 File 子类型")},
  };
  for (const auto& row : rows) {
    auto opened = open_message(key, row.payload);
    ASSERT_FALSE(opened) << row.name;
    // The errors are compared with operator==, and both debug forms are printed on a mismatch.
    EXPECT_EQ(opened.error(), row.error)
        << row.name << ": got " << opened.error().debug() << ", want " << row.error.debug();
  }
}

TEST(SealingTest, VideoOpensLikeAnyMessage) {
  // The Video path decrypts in pieces; check it against the general decoder on sizes
  // around the cipher's 64-byte blocks.
  const SessionKey key = make_key(3);
  // With the 14-byte header, n = 50 makes the plaintext exactly 64 bytes and n = 114 makes it 128.
  // The neighbours on each side straddle those block boundaries.
  for (std::size_t n : {0u, 1u, 49u, 50u, 51u, 113u, 114u, 115u, 1400u, 65536u}) {
    Bytes data(n);
    // i * 13 truncated to a byte gives a varied pattern, so a misplaced block would change the
    // bytes.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    // The keyframe alternates with the parity of n, and the timestamp is n*1000, so header fields
    // are checked too.
    const SessionMessage message = SessionMessage::Video{n % 2 == 0, n * 1000, data};
    const Bytes payload = payload_with(key, message.encode());
    auto opened = open_message(key, payload);
    ASSERT_TRUE(opened && opened->has_value()) << n;
    EXPECT_EQ(**opened, message) << n;
  }
}

TEST(SealingTest, ThreadsSealForOneSessionAtOnce) {
  const SessionKey key = make_key(11);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::vector<Bytes>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread pushes only into its own sealed[t], and the key is only read, so the threads
    // share no written state.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        sealed[t].push_back(
            seal_message(key, SessionMessage::Stats{static_cast<std::uint16_t>(t),
                                                    static_cast<std::uint32_t>(i), 0, 0})
                .payload);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<Bytes> nonces;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const Bytes& payload = sealed[t][i];
      // Bytes 4..16 are the 12-byte nonce after the session number. 800 distinct entries mean no
      // nonce repeated across the 4 threads of 200 seals each.
      nonces.insert(Bytes(payload.begin() + 4, payload.begin() + 16));
      auto opened = open_message(key, payload);
      ASSERT_TRUE(opened && opened->has_value());
      // Stats carries t and i, so each opened payload must match the exact message its thread
      // sealed at that position.
      EXPECT_EQ(**opened, SessionMessage(SessionMessage::Stats{
                              static_cast<std::uint16_t>(t), static_cast<std::uint32_t>(i), 0, 0}));
    }
  }
  EXPECT_EQ(nonces.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace ov::session
