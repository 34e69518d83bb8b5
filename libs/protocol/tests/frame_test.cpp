/*
 * Tests the frame layer: an 8-byte header of magic, version, type and u32 payload length, followed
 * by the payload. The tests cover an empty-payload round trip, the count of 21 accepted type codes
 * out of 256, the order in which decode checks the header fields, and that a payload of exactly
 * kMaxPayload bytes is accepted.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include "protocol/wire.h"

namespace ov::protocol {
namespace {

// Writes a header with any field values, invalid ones included, each field little-endian through
// Writer.
Bytes header(std::uint16_t magic, std::uint8_t version, std::uint8_t type, std::uint32_t len) {
  Writer w;
  w.u16(magic);
  w.u8(version);
  w.u8(type);
  w.u32(len);
  return std::move(w).take();
}

TEST(FrameTest, EmptyPayloadRoundTrips) {
  Frame frame{FrameType::Heartbeat, {}};
  Bytes wire = frame.encode();
  ASSERT_EQ(wire.size(), 8u);
  EXPECT_EQ(wire[0], 0x56);
  EXPECT_EQ(wire[1], 0x4F);
  auto back = Frame::decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, frame);
}

TEST(FrameTest, AcceptsExactlyTheTwentyOneTypes) {
  int accepted = 0;
  for (int code = 0; code < 256; ++code) {
    if (is_frame_type(static_cast<std::uint8_t>(code))) ++accepted;
  }
  EXPECT_EQ(accepted, 21);
  for (std::uint8_t code : {0, 4, 37, 51, 64, 65, 255}) {
    EXPECT_FALSE(is_frame_type(code)) << int(code);
  }
}

struct DecodeCase {
  const char* name;
  Bytes buffer;
  FrameError error;
  std::string display;
};

TEST(FrameTest, DecodeErrors) {
  // Appends n zero bytes so the buffer can disagree with the length the header declares.
  auto with_payload = [](Bytes h, std::size_t n) {
    h.resize(h.size() + n);
    return h;
  };
  // Each case shows the first check that fails. Under 8 bytes gives a truncated header, and magic
  // is checked before version, version before type, and type before size. The oversize case fails
  // on the limit even though its buffer holds no payload. The mismatch case declares 10 payload
  // bytes but supplies 12, reported as declared 8 + 10 = 18 against actual 20.
  const DecodeCase cases[] = {
      {"seven bytes", Bytes(7, 0), FrameError::truncated("header"), "载荷截断: header"},
      {"swapped magic", header(0x564F, 1, 3, 0), FrameError::bad_magic(0x564F),
       "magic 不匹配: 0x564f"},
      {"bad magic and version", header(0x0041, 9, 3, 0), FrameError::bad_magic(0x41),
       "magic 不匹配: 0x0041"},
      {"version", header(kFrameMagic, 2, 3, 0), FrameError::unsupported_ver(2),
       "协议版本不支持: 2"},
      {"type 37", header(kFrameMagic, 1, 37, 0), FrameError::unknown_type(37), "未知帧类型: 0x25"},
      {"type 7", header(kFrameMagic, 1, 7, 0), FrameError::unknown_type(7), "未知帧类型: 0x07"},
      {"too large", header(kFrameMagic, 1, 3, 4194305),
       FrameError::payload_too_large(4194305, 4194304), "载荷超限: 4194305 > 4194304"},
      {"length mismatch", with_payload(header(kFrameMagic, 1, 3, 10), 12),
       FrameError::length_mismatch(18, 20), "帧长度与缓冲区不一致: 声明 18, 实际 20"},
  };
  for (const auto& c : cases) {
    auto result = Frame::decode(c.buffer);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(result.error().display(), c.display) << c.name;
  }
}

// The limit is inclusive: a payload of exactly kMaxPayload bytes after the header decodes.
TEST(FrameTest, MaximumPayloadIsAccepted) {
  Bytes buffer = header(kFrameMagic, 1, 32, kMaxPayload);
  buffer.resize(8 + kMaxPayload, 0xAB);
  auto frame = Frame::decode(buffer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), kMaxPayload);
}

}  // namespace
}  // namespace ov::protocol
