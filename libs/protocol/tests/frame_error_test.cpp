/*
 * Checks how each FrameError kind renders. display gives the message with its values, magic as
 * four lowercase hex digits and type as two. debug gives Kind(args) in decimal, and debug_pretty
 * puts each argument on its own line, indented four spaces, with a trailing comma. No error
 * carries a cause. A second test covers the string and optional-field primitives of the wire
 * Writer and Reader.
 */
#include "protocol/frame_error.h"

#include <gtest/gtest.h>

#include "protocol/wire.h"

namespace ov::protocol {
namespace {

TEST(FrameErrorTest, TextsDebugFormsAndNoCause) {
  struct Case {
    FrameError error;
    const char* display;
    const char* debug;
    const char* pretty;
  };
  const Case cases[] = {
      {FrameError::bad_magic(0x0041), "magic 不匹配: 0x0041", "BadMagic(65)",
       "BadMagic(\n    65,\n)"},
      {FrameError::bad_magic(0xFFFF), "magic 不匹配: 0xffff", "BadMagic(65535)",
       "BadMagic(\n    65535,\n)"},
      {FrameError::bad_magic(0x5a2b), "magic 不匹配: 0x5a2b", "BadMagic(23083)",
       "BadMagic(\n    23083,\n)"},
      {FrameError::unsupported_ver(2), "协议版本不支持: 2", "UnsupportedVer(2)",
       "UnsupportedVer(\n    2,\n)"},
      {FrameError::unknown_type(7), "未知帧类型: 0x07", "UnknownType(7)",
       "UnknownType(\n    7,\n)"},
      {FrameError::unknown_type(255), "未知帧类型: 0xff", "UnknownType(255)",
       "UnknownType(\n    255,\n)"},
      {FrameError::payload_too_large(4194305, 4194304), "载荷超限: 4194305 > 4194304",
       "PayloadTooLarge(4194305, 4194304)", "PayloadTooLarge(\n    4194305,\n    4194304,\n)"},
      {FrameError::length_mismatch(18, 20), "帧长度与缓冲区不一致: 声明 18, 实际 20",
       "LengthMismatch(18, 20)", "LengthMismatch(\n    18,\n    20,\n)"},
      {FrameError::truncated("raw"), "载荷截断: raw", "Truncated(\"raw\")",
       "Truncated(\n    \"raw\",\n)"},
      {FrameError::bad_payload("Register 载荷有多余字节"), "载荷非法: Register 载荷有多余字节",
       "BadPayload(\"Register 载荷有多余字节\")",
       "BadPayload(\n    \"Register 载荷有多余字节\",\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug) << c.debug;
    EXPECT_EQ(c.error.debug_pretty(), c.pretty) << c.debug;
    EXPECT_EQ(c.error.cause(), nullptr) << c.debug;
  }
}

TEST(WirePrimitivesTest, StringsAndFlags) {
  Writer w;
  // An empty string is only its two-byte zero length, and reading it back consumes the whole
  // buffer.
  w.str("");
  EXPECT_EQ(w.bytes(), (Bytes{0, 0}));
  const Bytes empty = {0, 0};
  Reader r(empty);
  auto text = read_str(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  EXPECT_TRUE(r.at_end());

  // Flag 2: an optional 32-byte field is absent and nothing follows; an optional
  // string is present.
  const Bytes flag_two = {2, 1, 0, 'x'};
  Reader key_reader(flag_two);
  auto key = key_reader.opt_bytes32();
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  EXPECT_EQ(key_reader.remaining(), 3u);
  // Unlike opt_bytes32, opt_str treats flag 2 as present, so from the same bytes it reads length 1
  // from bytes 1, 0 and then 'x'.
  Reader str_reader(flag_two);
  auto opt = str_reader.opt_str();
  ASSERT_TRUE(opt);
  EXPECT_EQ(*opt, std::optional<std::string>("x"));

  // The declared length of 1 fits the buffer, so the failure comes from the UTF-8 check on 0xFF
  // rather than from truncation.
  const Bytes bad = {1, 0, 0xFF};
  Reader bad_reader(bad);
  EXPECT_EQ(read_str(bad_reader).error(), FrameError::bad_payload("utf8"));
}

}  // namespace
}  // namespace ov::protocol
