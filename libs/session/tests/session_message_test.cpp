/*
 * Checks SessionMessage's wire format from three sides. Every shared row encodes to its bytes and
 * decodes back to an equal message. Each malformed input decodes to one exact SessionError. Inputs
 * at the edge of what is allowed still decode. Inputs are written as hex, with multi-byte integers
 * little-endian: "0300" is a length of 3.
 */
#include "session/session_message.h"

#include <gtest/gtest.h>

#include "message_rows.h"

namespace ov::session {
namespace {

using protocol::FrameError;
using testing::cat;
using testing::hex;

TEST(SessionMessageTest, WireForms) {
  for (const auto& row : testing::wire_rows()) {
    EXPECT_EQ(row.message.encode(), row.wire) << row.name;
    auto back = SessionMessage::decode(row.wire);
    // A failed decode prints its display text and stops the row, since comparing the message would
    // mean nothing.
    ASSERT_TRUE(back) << row.name << ": " << back.error().display();
    EXPECT_EQ(*back, row.message) << row.name;
  }
}

struct ErrorRow {
  const char* name;
  Bytes input;
  SessionError error;
};

// Filler bytes: 0x5a unless a row needs zeros, as the list entries do.
Bytes repeat(std::size_t n, std::uint8_t byte = 0x5a) { return Bytes(n, byte); }

TEST(SessionMessageTest, DecodeErrors) {
  // The kind byte is read first, so an empty input fails as a truncated "u8". "raw" marks a cut
  // length-prefixed or fixed-size field, and "utf8" marks a text field that is not valid UTF-8.
  const SessionError u8 = FrameError::truncated("u8");
  const SessionError raw = FrameError::truncated("raw");
  const SessionError utf8 = FrameError::bad_payload("utf8");
  const SessionError trailing = SessionError::bad_body("消息体有多余字节");
  const SessionError big_chunk = SessionError::bad_body("文档块过大");
  const SessionError long_list = SessionError::bad_body("文档列表过长");
  const SessionError bad_file = SessionError::bad_body("未知 File 子类型");
  const SessionError bad_input = SessionError::bad_body("未知 Input 子类型");
  // Head of a File Chunk: sub-type 4, id 7 as four bytes, offset 0 as eight bytes, then the last
  // flag 1. Rows append the four-byte data length and the data.
  const Bytes chunk_head = hex("30 04 07000000 0000000000000000 01");

  // The kind is checked before the body, so "11 01" fails as unknown kind 17 despite its extra
  // byte. Size limits apply to the announced number: a chunk length of 01000100 (65537) and a list
  // count of ffff (65535) are refused whether or not their data follows.
  const ErrorRow rows[] = {
      {"empty", {}, u8},
      {"code 0", hex("00"), SessionError::unknown_kind(0)},
      {"code 7", hex("07"), SessionError::unknown_kind(7)},
      {"code 255", hex("ff"), SessionError::unknown_kind(255)},
      {"code 17", hex("11 01"), SessionError::unknown_kind(17)},
      {"Text without length", hex("01"), raw},
      {"Text with half a length", hex("01 01"), raw},
      {"Text cut", hex("01 0300 6869"), raw},
      {"Text not UTF-8", hex("01 0100 ff"), utf8},
      {"Text then a byte", hex("01 0000 00"), trailing},
      {"StreamStart without fps", hex("02"), u8},
      {"StreamStart with 3 bytes", hex("02 1e 03 00"), trailing},
      {"StreamStop then a byte", hex("03 00"), trailing},
      {"Video without keyframe", hex("04"), u8},
      {"Video with half a timestamp", hex("04 01 01020304"), raw},
      {"Video without length", hex("04 01 0000000000000000"), raw},
      {"Video data cut", hex("04 01 0000000000000000 05000000 aabb"), raw},
      {"Video then a byte", hex("04 01 0000000000000000 01000000 aa bb"), trailing},
      {"Stats cut", hex("05 3101 a00f0000 0700"), raw},
      {"Bye without reason", hex("06"), raw},
      {"Input without sub-type", hex("10"), u8},
      {"Input sub-type 0", hex("10 00"), bad_input},
      {"Input sub-type 6", hex("10 06"), bad_input},
      {"Move with only x", hex("10 01 0100"), raw},
      {"Button without button", hex("10 02"), u8},
      {"Button without down", hex("10 02 01"), u8},
      {"Wheel cut", hex("10 03 88"), raw},
      {"Key without down", hex("10 04 4100"), u8},
      {"Sas then a byte", hex("10 05 00"), trailing},
      {"SessionGrant with 31 bytes", cat({hex("25"), repeat(31)}), raw},
      {"SessionGrant with 33 bytes", cat({hex("25"), repeat(33)}), trailing},
      {"SessionRevoked without reason", hex("2a"), raw},
      {"File without sub-type", hex("30"), u8},
      {"File sub-type 0", hex("30 00"), bad_file},
      {"File sub-type 11", hex("30 0b"), bad_file},
      {"Offer without name", hex("30 01 07000000 6400000000000000"), raw},
      {"Accept cut", hex("30 02 07000000 64"), raw},
      {"Chunk without last", hex("30 04 07000000 0000000000000000"), u8},
      {"Chunk without length", chunk_head, raw},
      {"Chunk data cut", cat({chunk_head, hex("02000000 01")}), raw},
      {"Chunk of 65537 with its bytes", cat({chunk_head, hex("01000100"), repeat(65537)}),
       big_chunk},
      {"Chunk of 65537 without bytes", cat({chunk_head, hex("01000100")}), big_chunk},
      {"Chunk then a byte", cat({chunk_head, hex("01000000 aa bb")}), trailing},
      {"List without count", hex("30 09 0100 64"), raw},
      {"List of 201", cat({hex("30 09 0100 64 c900"), repeat(201 * 10, 0)}), long_list},
      {"List of 65535 without entries", hex("30 09 0000 ffff"), long_list},
      {"List second entry cut",
       hex("30 09 0000 0200 0300000000000000 0100 66 0300000000000000 0500"), raw},
      {"List entry name not UTF-8", hex("30 09 0000 0100 0300000000000000 0100 c0"), utf8},
      {"List entry then a byte", hex("30 09 0000 0100 0300000000000000 0000 00"), trailing},
      {"ListReq then a byte", hex("30 08 00"), trailing},
      {"Pull name cut", hex("30 0a 07000000 0200 61"), raw},
  };
  for (const auto& row : rows) {
    auto result = SessionMessage::decode(row.input);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.error)
        << row.name << ": got " << result.error().debug() << ", want " << row.error.debug();
  }
}

struct DecodeRow {
  const char* name;
  Bytes input;
  SessionMessage message;
};

// These are the bounds that still pass: a chunk of exactly 65536 bytes and a list of exactly 200
// entries, one below the rejected 65537 and 201. Flags are read two ways: keyframe and last count
// only byte 1 as true, while button and key down take any nonzero byte.
TEST(SessionMessageTest, LenientValuesAndLimits) {
  using M = SessionMessage;
  using F = FileMessage;
  using I = InputEvent;
  // This is the same chunk head as in DecodeErrors but with last 0, so the expected Chunk has last
  // false.
  const Bytes chunk_head = hex("30 04 07000000 0000000000000000 00");
  // List sub-type 9 named "d" (length 0100, byte 64), with count c800 = 200. Each loop pass
  // appends one 11-byte entry: the index as an eight-byte value, name length 1, and "n".
  Bytes list_200 = hex("30 09 0100 64 c800");
  F::List list{"d", {}};
  for (int i = 0; i < 200; ++i) {
    list_200.insert(list_200.end(), {static_cast<std::uint8_t>(i), 0, 0, 0, 0, 0, 0, 0, 1, 0, 'n'});
    list.entries.push_back({static_cast<std::uint64_t>(i), "n"});
  }
  // With fps alone, StreamStart's second field defaults to 1.
  const DecodeRow rows[] = {
      {"StreamStart with fps only", hex("02 1e"), M::StreamStart{30, 1}},
      {"StreamStart with both", hex("02 1e 05"), M::StreamStart{30, 5}},
      {"Video keyframe byte 2", hex("04 02 0000000000000000 00000000"), M::Video{false, 0, {}}},
      {"Chunk last byte 2", hex("30 04 07000000 0000000000000000 02 00000000"),
       M::File{F::Chunk{7, 0, false, {}}}},
      {"Button down byte 2", hex("10 02 01 02"), M::Input{I::Button{1, true}}},
      {"Key down byte ff", hex("10 04 0d00 ff"), M::Input{I::Key{13, true}}},
      {"Chunk of exactly 65536", cat({chunk_head, hex("00000100"), repeat(65536)}),
       M::File{F::Chunk{7, 0, false, repeat(65536)}}},
      {"List of exactly 200", list_200, M::File{list}},
  };
  for (const auto& row : rows) {
    auto result = SessionMessage::decode(row.input);
    ASSERT_TRUE(result) << row.name << ": " << result.error().display();
    EXPECT_EQ(*result, row.message) << row.name;
  }
}

}  // namespace
}  // namespace ov::session
