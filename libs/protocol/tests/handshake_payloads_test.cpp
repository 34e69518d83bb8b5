/*
 * Table and round-trip tests for the direct handshake and discovery payloads. Each row expects
 * success or the first FrameError, showing field order, how each flag is read, and the
 * trailing-byte check. Further tests pin the exact encodings of DirectHelloAck and of the
 * discovery request datagram, and list which datagrams parse_discover_request ignores.
 */
#include "protocol/handshake_payloads.h"

#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "protocol/tests/payload_rows.h"

namespace ov::protocol {
namespace {

using namespace testing;

// Builds the bad_payload error for bytes left after a payload's last field.
FrameError trailing_bytes(const char* text) { return FrameError::bad_payload(text); }

// DirectHello is 4 + 32 + 32 = 68 bytes and AuthProof two 32-byte values, 64 bytes; each fails as
// raw one byte short and as trailing one byte over.
TEST(HandshakePayloadsTest, FixedSizePayloads) {
  check_rows({
      {"DirectHello 67", outcome_of<DirectHello>(), zeros(67), kRaw},
      {"DirectHello 68", outcome_of<DirectHello>(), zeros(68), std::nullopt},
      {"DirectHello 69", outcome_of<DirectHello>(), zeros(69),
       trailing_bytes("DirectHello 载荷有多余字节")},
      {"AuthProof 63", outcome_of<AuthProof>(), zeros(63), kRaw},
      {"AuthProof 64", outcome_of<AuthProof>(), zeros(64), std::nullopt},
      {"AuthProof 65", outcome_of<AuthProof>(), zeros(65),
       trailing_bytes("AuthProof 载荷有多余字节")},
  });
}

// DirectHelloV2 reads a version byte, a u32 target id, an optional fp string and a 32-byte key, so
// the shortest form is 1 + 4 + 1 + 32 = 38 bytes. The fp flag sits at offset 5, so 5 bytes fail on
// it as u8.
TEST(HandshakePayloadsTest, DirectHelloV2LengthRules) {
  const auto dec = outcome_of<DirectHelloV2>();
  const Bytes head = {2, 1, 0, 0, 0};  // version, target id
  check_rows({
      {"0", dec, zeros(0), kU8},
      {"1", dec, zeros(1), kRaw},
      {"4", dec, zeros(4), kRaw},
      {"5", dec, zeros(5), kU8},
      {"flag 0, key cut", dec, cat({head, {0}, zeros(31)}), kRaw},
      {"flag 0, 38 bytes", dec, cat({head, {0}, zeros(32)}), std::nullopt},
      {"flag 0, 39 bytes", dec, cat({head, {0}, zeros(33)}),
       trailing_bytes("DirectHelloV2 载荷有多余字节")},
      {"fp runs past the end", dec, cat({head, {1}, wlen(40, zeros(34))}), kRaw},
      {"fp then key", dec, cat({head, {1}, wstr("A1B2C3"), zeros(32)}), std::nullopt},
      {"fp then key cut", dec, cat({head, {1}, wstr("A1B2C3"), zeros(30)}), kRaw},
      {"fp not utf8", dec, cat({head, {1}, wlen(1, {0x80}), zeros(32)}), kUtf8},
  });
  // With flag 0 the key follows the flag directly and fp is absent.
  auto without_fp = DirectHelloV2::decode(cat({head, {0}, zeros(32)}));
  ASSERT_TRUE(without_fp);
  EXPECT_EQ(without_fp->target_id, 1u);
  EXPECT_FALSE(without_fp->fp);
}

// HelloV2Ack reads a status, a u32 session id, an optional pubkey and an optional nonce (each
// present only on flag 1), and an optional message (present on any nonzero flag), so all-absent is
// 8 bytes. At 38 bytes with key flag 1 the key fits but the nonce flag is missing, hence u8.
TEST(HandshakePayloadsTest, HelloV2AckLengthRules) {
  const auto dec = outcome_of<HelloV2Ack>();
  const Bytes head = {0, 5, 0, 0, 0};  // status, session id
  const Bytes key = cat({{1}, zeros(32)});
  check_rows({
      {"0", dec, zeros(0), kU8},
      {"1", dec, zeros(1), kRaw},
      {"4", dec, zeros(4), kRaw},
      {"5", dec, zeros(5), kU8},
      {"6 with key flag 0", dec, zeros(6), kU8},
      {"7, nonce flag 0", dec, zeros(7), kU8},
      {"8, all absent", dec, zeros(8), std::nullopt},
      {"20 with key flag 1", dec, with(zeros(20), 5, 1), kRaw},
      {"37 with key flag 1", dec, with(zeros(37), 5, 1), kRaw},
      {"38 with key flag 1", dec, with(zeros(38), 5, 1), kU8},
      {"key, nonce cut", dec, cat({head, key, {1}, zeros(31)}), kRaw},
      {"key, nonce, no message flag", dec, cat({head, key, key}), kU8},
      {"key and nonce", dec, cat({head, key, key, {0}}), std::nullopt},
      {"key flag 2, nonce from offset 6", dec, cat({head, {2}, key, {0}}), std::nullopt},
      {"message flag 5 reads a message", dec, cat({head, {0}, {0}, {5}, wstr("拒绝")}),
       std::nullopt},
      {"message cut", dec, cat({head, {0}, {0}, {1}, wlen(3, {'a'})}), kRaw},
      {"extra byte", dec, cat({head, key, key, {0}, {0}}),
       trailing_bytes("HelloV2Ack 载荷有多余字节")},
  });

  // Key flag 2 means absent and consumes no key bytes. The next byte, the 1 that starts key, is
  // therefore read as the nonce flag, and its 32 zeros become the nonce.
  auto flag_two = HelloV2Ack::decode(cat({head, {2}, key, {0}}));
  ASSERT_TRUE(flag_two);
  EXPECT_FALSE(flag_two->pubkey);
  EXPECT_EQ(flag_two->nonce, std::optional<Bytes32>(Bytes32{}));
  // Status 1, session 0, both key flags 0, then message flag 5, which reads as present.
  auto message = HelloV2Ack::decode(cat({{1}, zeros(4), {0}, {0}, {5}, wstr("拒绝")}));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message, std::optional<std::string>("拒绝"));
}

// HelloV2Done is a u8 and an optional message, so two zero bytes are the minimal form, and a
// default value encodes to exactly them.
TEST(HandshakePayloadsTest, HelloV2DoneLengthRules) {
  const auto dec = outcome_of<HelloV2Done>();
  check_rows({
      {"0", dec, zeros(0), kU8},
      {"1", dec, zeros(1), kU8},
      {"2", dec, zeros(2), std::nullopt},
      {"3 with flag 0", dec, zeros(3), trailing_bytes("HelloV2Done 载荷有多余字节")},
      {"reason cut", dec, cat({{1, 1}, wlen(8, {'x'})}), kRaw},
      {"reason", dec, cat({{1, 1}, wstr("凭据无效（访问码或免密会话均未命中）")}), std::nullopt},
  });
  EXPECT_EQ(HelloV2Done{}.encode(), (Bytes{0, 0}));
}

// DiscoverReply reads a u32, a name string, a u16 port and a u16 caps, 10 bytes plus the name; a
// single caps byte fails as raw.
TEST(HandshakePayloadsTest, DiscoverReplyLengthRules) {
  const auto dec = outcome_of<DiscoverReply>();
  check_rows({
      {"3", dec, zeros(3), kRaw},
      {"name length missing", dec, zeros(4), kRaw},
      {"name cut", dec, cat({le32(1), wlen(6, {'a', 'b'})}), kRaw},
      {"port missing", dec, cat({le32(1), wstr("pc")}), kRaw},
      {"caps cut", dec, cat({le32(1), wstr("pc"), le16(9000), {1}}), kRaw},
      {"whole", dec, cat({le32(1), wstr("pc"), le16(9000), le16(1)}), std::nullopt},
      {"byte after caps", dec, cat({le32(1), wstr("pc"), le16(9000), le16(1), {0}}),
       trailing_bytes("DiscoverReply 载荷有多余字节")},
  });
}

// The status byte, the little-endian session id, then either flag 0 for no key or flag 1 and the
// 32 key bytes.
TEST(HandshakePayloadsTest, DirectHelloAckEncoding) {
  DirectHelloAck refusal{.status = 1, .session_id = 0, .pubkey = std::nullopt};
  EXPECT_EQ(refusal.encode(), (Bytes{1, 0, 0, 0, 0, 0}));
  DirectHelloAck accept{.status = 0, .session_id = 0x80000001, .pubkey = filled(7)};
  EXPECT_EQ(accept.encode(), cat({{0}, le32(0x80000001), {1}, Bytes(32, 7)}));
}

// A discovery request is the 8-byte frame header declaring a 32-byte payload, followed by the key,
// 40 bytes in all.
TEST(HandshakePayloadsTest, DiscoverRequestDatagram) {
  const Bytes32 key = filled(0x5A);
  const Bytes datagram = discover_request_datagram(key);
  ASSERT_EQ(datagram.size(), 40u);
  EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 8), (Bytes{0x56, 0x4F, 1, 49, 32, 0, 0, 0}));
  EXPECT_EQ(parse_discover_request(datagram), std::optional<Bytes32>(key));

  struct Case {
    const char* name;
    Bytes datagram;
  };
  // parse_discover_request returns a key only for a request frame whose payload is exactly 32
  // bytes and whose buffer length matches; each of these gives nullopt.
  const Case ignored[] = {
      {"payload of 33 bytes", Frame{FrameType::DiscoverReq, zeros(33)}.encode()},
      {"payload of 31 bytes", Frame{FrameType::DiscoverReq, zeros(31)}.encode()},
      {"a reply, not a request", Frame{FrameType::DiscoverReply, zeros(32)}.encode()},
      {"one byte missing", Bytes(datagram.begin(), datagram.end() - 1)},
      {"one byte extra", cat({datagram, {0}})},
      {"bad magic", with(datagram, 0, 0x57)},
      {"empty", {}},
  };
  for (const auto& c : ignored) {
    EXPECT_FALSE(parse_discover_request(c.datagram)) << c.name;
  }
}

// Seeded round trips with sizes checked against the layout. For example, a HelloV2Ack with a key,
// no nonce and a 3-byte message is 8 + 32 + 2 + 3 = 45 bytes.
TEST(HandshakePayloadsTest, RoundTrips) {
  Gen g(77);
  for (int row = 0; row < 64; ++row) {
    check_round_trip(DirectHello{g.u32(), g.key(), g.key()}, 68, row);
    DirectHelloV2 hello{g.u8(), g.u32(), g.opt_text(), g.key()};
    check_round_trip(hello, 38 + (hello.fp ? 2 + hello.fp->size() : 0), row);
    HelloV2Ack ack{g.u8(), g.u32(), g.opt_key(), g.opt_key(), g.opt_text()};
    check_round_trip(ack,
                     8 + (ack.pubkey ? 32 : 0) + (ack.nonce ? 32 : 0) +
                         (ack.message ? 2 + ack.message->size() : 0),
                     row);
    check_round_trip(AuthProof{g.key(), g.key()}, 64, row);
    HelloV2Done done{g.u8(), g.opt_text()};
    check_round_trip(done, 2 + (done.message ? 2 + done.message->size() : 0), row);
    DiscoverReply reply{g.u32(), g.text(), g.u16(), g.u16()};
    check_round_trip(reply, 10 + reply.name.size(), row);
  }
}

}  // namespace
}  // namespace ov::protocol
