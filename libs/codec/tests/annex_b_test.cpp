/*
 * Tests the Annex-B helpers and the error texts. It checks that length-prefixed units become
 * four-byte start codes while other input comes back unchanged, that the NAL type search respects
 * its end bound, and that CodecError renders its display and debug forms.
 */
#include "codec/annex_b.h"

#include <gtest/gtest.h>

#include "codec/codec_error.h"

namespace ov::codec {
namespace {

// In "two units then overlong" the third length, 9, overruns the one remaining byte, so output
// stops after the two converted units. Where nothing converts, as in "overlong only" or "zero
// length", the input is returned as it was.
TEST(ToAnnexB, ConvertsLengthPrefixedAndKeepsOthers) {
  struct Row {
    const char* name;
    Bytes in;
    Bytes out;
  };
  const Row rows[] = {
      {"one unit",
       {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x21},
       {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21}},
      {"zero length", {0, 0, 0, 0, 0x65}, {0, 0, 0, 0, 0x65}},
      {"start code 4", {0, 0, 0, 1, 0x67}, {0, 0, 0, 1, 0x67}},
      {"start code 3", {0, 0, 1, 0x65}, {0, 0, 1, 0x65}},
      {"two units then overlong",
       {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0x01, 0, 0, 0, 9, 0x65},
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0x01}},
      {"overlong only", {0, 0, 0, 9, 0x65}, {0, 0, 0, 9, 0x65}},
      {"short", {0, 0, 1}, {0, 0, 1}},
  };
  for (const auto& row : rows) EXPECT_EQ(to_annex_b(row.in), row.out) << row.name;
}

TEST(ContainsNal, FindsTypeAfterThreeByteStartCode) {
  // The type is the header byte's low five bits (0x65 gives 5, 0x67 gives 7). A four-byte buffer
  // has no position within the length − 5 bound.
  EXPECT_FALSE(contains_nal(Bytes{0, 0, 1, 0x65}, 5));
  EXPECT_TRUE(contains_nal(Bytes{0, 0, 0, 1, 0x67, 0x42}, 7));
  EXPECT_FALSE(contains_nal(Bytes{0, 0, 0, 1, 0x67, 0x42}, 5));
  EXPECT_TRUE(contains_nal(Bytes{9, 9, 0, 0, 1, 0x65, 0}, 5));
  // The last possible header position is length − 2; the rule stops at length − 5.
  EXPECT_FALSE(contains_nal(Bytes{9, 9, 0, 0, 1, 0x65}, 5));
}

// display() prefixes the message with its kind's name; debug() wraps it as Kind("…").
TEST(CodecErrorText, DisplayAndDebug) {
  const auto enc = CodecError::encode("编码失败: x");
  const auto dec = CodecError::decode("解码失败: y");
  EXPECT_EQ(enc.display(), "编码器错误: 编码失败: x");
  EXPECT_EQ(dec.display(), "解码器错误: 解码失败: y");
  EXPECT_EQ(enc.debug(), "Encode(\"编码失败: x\")");
  EXPECT_EQ(dec.debug(), "Decode(\"解码失败: y\")");
}

}  // namespace
}  // namespace ov::codec
