/*
 * Test fixtures that pair each session message with its exact encoded bytes, shared by the codec
 * and sealing tests. hex strips blanks and parses the digits, cat joins pieces, and token_0_to_31
 * builds a fixed grant token so the expected bytes can be written out in full. wire_rows returns
 * one WireRow per message and per Input and File sub-type, in code order. It adds empty Text,
 * Video and List cases and a non-ASCII Text.
 */
#pragma once
// Messages with their exact wire bytes, one per variant and sub-variant; shared by the
// codec and sealing tests.

#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "session/session_message.h"

namespace ov::session::testing {

/// Hex digits with blanks allowed between them for readability.
inline Bytes hex(std::string_view spaced) {
  // Only the space character is dropped. Tabs or other separators would be passed on to from_hex.
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits += c;
  }
  auto bytes = crypto::from_hex(digits);
  return bytes ? *bytes : Bytes{0xDE, 0xAD};  // a bad literal fails the test that uses it
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline crypto::Secret32 token_0_to_31() {
  Bytes32 b;
  // Filling the token with the counting sequence 0..31 lets the expected wire be written as that
  // same sequence after code 0x25 (37).
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
  return crypto::Secret32(b);
}

struct WireRow {
  // The row's name is streamed into each assertion message, so a failure names its case.
  const char* name;
  SessionMessage message;
  Bytes wire;
};

inline std::vector<WireRow> wire_rows() {
  using M = SessionMessage;
  using F = FileMessage;
  using I = InputEvent;
  // Integers are little-endian, and strings have a u16 length prefix. For example, Stats 305 =
  // 0x0131 gives 3101, and 4000 = 0x0fa0 gives a00f0000. Wheel -120 gives 88ff. The two Chinese
  // characters take three UTF-8 bytes each, so their length prefix is 0600. The code bytes 10, 25,
  // 2a and 30 are 16, 37, 42 and 48 in hex.
  return {
      {"Text", M::Text{"hi"}, hex("01 0200 6869")},
      {"Text empty", M::Text{""}, hex("01 0000")},
      {"StreamStart", M::StreamStart{30, 3}, hex("02 1e 03")},
      {"StreamStop", M::StreamStop{}, hex("03")},
      {"Video", M::Video{true, 0x0102030405060708, {0xaa, 0xbb}},
       hex("04 01 0807060504030201 02000000 aabb")},
      {"Video empty", M::Video{false, 0, {}}, hex("04 00 0000000000000000 00000000")},
      {"Stats", M::Stats{305, 4000, 7, 12}, hex("05 3101 a00f0000 0700 0c00")},
      {"Bye", M::Bye{"x"}, hex("06 0100 78")},
      {"Input Move", M::Input{I::Move{1, 2}}, hex("10 01 0100 0200")},
      {"Input Button", M::Input{I::Button{2, true}}, hex("10 02 02 01")},
      {"Input Wheel", M::Input{I::Wheel{-120}}, hex("10 03 88ff")},
      {"Input Key", M::Input{I::Key{0x41, false}}, hex("10 04 4100 00")},
      {"Input Sas", M::Input{I::Sas{}}, hex("10 05")},
      {"SessionGrant", M::SessionGrant{token_0_to_31()},
       cat({hex("25"), hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")})},
      {"SessionRevoked", M::SessionRevoked{"r"}, hex("2a 0100 72")},
      {"File Offer", M::File{F::Offer{7, 100, "a"}},
       hex("30 01 07000000 6400000000000000 0100 61")},
      {"File Accept", M::File{F::Accept{7, 100}}, hex("30 02 07000000 6400000000000000")},
      {"File Reject", M::File{F::Reject{7, "no"}}, hex("30 03 07000000 0200 6e6f")},
      {"File Chunk", M::File{F::Chunk{7, 5, true, {1, 2}}},
       hex("30 04 07000000 0500000000000000 01 02000000 0102")},
      {"File Ack", M::File{F::Ack{7, 9}}, hex("30 05 07000000 0900000000000000")},
      {"File Done", M::File{F::Done{7, "a"}}, hex("30 06 07000000 0100 61")},
      {"File Error", M::File{F::Error{7, "e"}}, hex("30 07 07000000 0100 65")},
      {"File ListReq", M::File{F::ListReq{}}, hex("30 08")},
      {"File List", M::File{F::List{"d", {{3, "f"}}}},
       hex("30 09 0100 64 0100 0300000000000000 0100 66")},
      {"File List empty", M::File{F::List{"", {}}}, hex("30 09 0000 0000")},
      {"File Pull", M::File{F::Pull{7, "a"}}, hex("30 0a 07000000 0100 61")},
      {"Text in Chinese", M::Text{"你好"}, hex("01 0600 e4bda0 e5a5bd")},
  };
}

}  // namespace ov::session::testing
