/*
 * Table tests for the gateway payload decoders. Each row feeds bytes to one decoder and expects
 * either success or the first FrameError it hits. This pins down field order, where truncation is
 * reported as u8 or raw, how each flag byte is read, and the trailing-byte error naming each
 * payload. Other tests check decoded field values, exact encodings, seeded round trips with sizes
 * computed from the layout, and that over-long strings and lists are cut so the encoding still
 * decodes.
 */
#include "protocol/gateway_payloads.h"

#include <gtest/gtest.h>

#include "base/compiler.h"
#include "protocol/tests/payload_rows.h"

namespace ov::protocol {
namespace {

using namespace testing;

// Builds the bad_payload error a decoder returns when bytes remain after its last field; the text
// names the payload type.
FrameError trailing(const char* text) { return FrameError::bad_payload(text); }

// Register: device_id, pubkey, token (70 bytes with caps), port flag at 70.
Bytes register_head(std::uint8_t flag) { return with(zeros(71), 70, flag); }

// Register reads a u32 id, two 32-byte keys and a u16 caps (70 bytes), then a port flag where any
// nonzero value brings a u16 port, then a name string. So 69 bytes fail inside caps as raw, while
// 70 bytes fail on the missing flag as u8.
TEST(GatewayPayloadsTest, RegisterLengthRules) {
  const auto dec = outcome_of<Register>();
  const auto extra = trailing("Register 载荷有多余字节");
  check_rows({
      {"empty", dec, zeros(0), kRaw},
      {"caps cut", dec, zeros(69), kRaw},
      {"no port flag", dec, zeros(70), kU8},
      {"flag 1, port missing", dec, register_head(1), kRaw},
      {"flag 1, port cut", dec, cat({register_head(1), zeros(1)}), kRaw},
      {"flag 0, name length missing", dec, register_head(0), kRaw},
      {"flag 0, empty name", dec, cat({register_head(0), wstr("")}), std::nullopt},
      {"flag 1, port, empty name", dec, cat({register_head(1), le16(7), wstr("")}), std::nullopt},
      {"flag 2 reads a port", dec, cat({register_head(2), le16(7), wstr("h")}), std::nullopt},
      {"name cut", dec, cat({register_head(0), wlen(5, {'a', 'b', 'c'})}), kRaw},
      {"name not utf8", dec, cat({register_head(0), wlen(2, {0xC3, 0x28})}), kUtf8},
      {"byte after name", dec, cat({register_head(0), wstr("h"), zeros(1)}), extra},
  });
}

// Built field by field: flag 2 still counts as a present port, and the name is multi-byte UTF-8.
TEST(GatewayPayloadsTest, RegisterFieldsAndFlagTwo) {
  Bytes wire = cat({le32(0x01020304),
                    Bytes(32, 0xAA),
                    Bytes(32, 0xBB),
                    le16(1),
                    {2},
                    le16(40000),
                    wstr("主机")});
  auto reg = Register::decode(wire);
  ASSERT_TRUE(reg) << reg.error().display();
  EXPECT_EQ(reg->device_id, 0x01020304u);
  EXPECT_EQ(reg->pubkey, filled(0xAA));
  EXPECT_EQ(reg->token, filled(0xBB));
  EXPECT_EQ(reg->caps, 1);
  EXPECT_EQ(reg->listen_port, std::optional<std::uint16_t>(40000));
  EXPECT_EQ(reg->name, "主机");

  Register empty_name{9, {}, {}, 1, 0, ""};
  // With a port the fixed part is 70 + 1 flag + 2 port = 73 bytes, without it 71; the empty name
  // adds only its 2-byte length.
  EXPECT_EQ(empty_name.encode().size(), 73u + 2u);
  empty_name.listen_port.reset();
  EXPECT_EQ(empty_name.encode().size(), 71u + 2u);
}

// RegisterAck is a status byte then an optional message. Empty and one-byte payloads both fail as
// u8: the first on the status, the second on the message flag.
TEST(GatewayPayloadsTest, RegisterAckLengthRules) {
  const auto dec = outcome_of<RegisterAck>();
  check_rows({
      {"empty", dec, zeros(0), kU8},
      {"status only", dec, zeros(1), kU8},
      {"refusal", dec, {1, 0}, std::nullopt},
      {"flag 1, length cut", dec, {0, 1, 5}, kRaw},
      {"flag 1, string cut", dec, cat({{0, 1}, wlen(4, {'1', '2'})}), kRaw},
      {"flag 1, address", dec, cat({{0, 1}, wstr("127.0.0.1:5000")}), std::nullopt},
      {"flag 0, extra byte", dec, {0, 0, 9}, trailing("RegisterAck 载荷有多余字节")},
  });
  // A refusal without a message is the status byte followed by flag 0.
  EXPECT_EQ((RegisterAck{1, std::nullopt}.encode()), (Bytes{1, 0}));
  // Flag 7 reads as present, as any nonzero message flag does.
  auto present = RegisterAck::decode(cat({{0, 7}, wstr("x")}));
  ASSERT_TRUE(present);
  EXPECT_EQ(present->message, std::optional<std::string>("x"));
}

// The time is written as a little-endian u32.
TEST(GatewayPayloadsTest, HeartbeatIsTheTime) {
  EXPECT_EQ(Heartbeat{0x11223344}.encode(), (Bytes{0x44, 0x33, 0x22, 0x11}));
}

// ListDevices is a 32-byte token and an optional group string, so 33 bytes with flag 0 is the
// shortest valid payload and a 34th byte is trailing.
TEST(GatewayPayloadsTest, ListDevicesLengthRules) {
  const auto dec = outcome_of<ListDevices>();
  check_rows({
      {"token cut", dec, zeros(31), kRaw},
      {"flag missing", dec, zeros(32), kU8},
      {"no group", dec, zeros(33), std::nullopt},
      {"group", dec, cat({zeros(32), {1}, wstr("办公室")}), std::nullopt},
      {"group cut", dec, cat({zeros(32), {1}, wlen(3, {'a'})}), kRaw},
      {"extra byte", dec, zeros(34), trailing("ListDevices 载荷有多余字节")},
  });
}

// One DeviceList entry: id, name, group "g", the online byte, then flag 0 for an absent address.
Bytes entry(std::uint32_t id, std::string_view name, std::uint8_t online) {
  return cat({le32(id), wstr(name), wstr("g"), {online}, {0}});
}

// DeviceList is a u16 count followed by that many entries. A count of 2 with one entry fails as
// raw because the second entry's u32 id is missing. The online byte and the address flag each fail
// as u8 when absent.
TEST(GatewayPayloadsTest, DeviceListLengthRules) {
  const auto dec = outcome_of<DeviceList>();
  const auto extra = trailing("DeviceList 载荷有多余字节");
  check_rows({
      {"empty payload", dec, zeros(0), kRaw},
      {"count cut", dec, zeros(1), kRaw},
      {"empty list", dec, {0, 0}, std::nullopt},
      {"count 0 with more bytes", dec, {0, 0, 1}, extra},
      {"count 2, one entry", dec, cat({le16(2), entry(1, "a", 1)}), kRaw},
      {"two entries", dec, cat({le16(2), entry(1, "a", 1), entry(2, "b", 0)}), std::nullopt},
      {"id cut", dec, cat({le16(1), zeros(3)}), kRaw},
      {"name cut", dec, cat({le16(1), le32(1), wlen(2)}), kRaw},
      {"online missing", dec, cat({le16(1), le32(1), wstr("a"), wstr("g")}), kU8},
      {"flag missing", dec, cat({le16(1), le32(1), wstr("a"), wstr("g"), {1}}), kU8},
      {"address cut", dec, cat({le16(1), le32(1), wstr("a"), wstr("g"), {1}, {1}, wlen(9)}), kRaw},
      {"byte after last entry", dec, cat({le16(1), entry(1, "a", 1), {0}}), extra},
  });
}

// Only an online byte of exactly 1 decodes as true; 2 reads as false just like 0. An empty list
// encodes as only its zero count.
TEST(GatewayPayloadsTest, DeviceListOnlineOnlyForOne) {
  auto list =
      DeviceList::decode(cat({le16(3), entry(1, "a", 1), entry(2, "b", 2), entry(3, "c", 0)}));
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->entries.size(), 3u);
  EXPECT_TRUE(list->entries[0].online);
  EXPECT_FALSE(list->entries[1].online);
  EXPECT_FALSE(list->entries[2].online);
  EXPECT_EQ(DeviceList{}.encode(), (Bytes{0, 0}));
}

// Each fixed-size payload fails one byte short, decodes at its exact size and rejects one byte
// more: ConnectReq is 4 + 32 + 32 = 68, ConnectRelay 4 + 32 = 36, and BridgeAttach a u32, a u8 and
// 32 bytes, 37 in all. At 4 bytes BridgeAttach fails on the u8 itself, so it reports u8 instead of
// raw.
TEST(GatewayPayloadsTest, FixedSizePayloads) {
  check_rows({
      {"ConnectReq 67", outcome_of<ConnectReq>(), zeros(67), kRaw},
      {"ConnectReq 68", outcome_of<ConnectReq>(), zeros(68), std::nullopt},
      {"ConnectReq 69", outcome_of<ConnectReq>(), zeros(69), trailing("ConnectReq 载荷有多余字节")},
      {"ConnectRelay 35", outcome_of<ConnectRelay>(), zeros(35), kRaw},
      {"ConnectRelay 36", outcome_of<ConnectRelay>(), zeros(36), std::nullopt},
      {"ConnectRelay 37", outcome_of<ConnectRelay>(), zeros(37),
       trailing("ConnectRelay 载荷有多余字节")},
      {"BridgeAttach 0", outcome_of<BridgeAttach>(), zeros(0), kRaw},
      {"BridgeAttach 3", outcome_of<BridgeAttach>(), zeros(3), kRaw},
      {"BridgeAttach 4", outcome_of<BridgeAttach>(), zeros(4), kU8},
      {"BridgeAttach 5", outcome_of<BridgeAttach>(), zeros(5), kRaw},
      {"BridgeAttach 20", outcome_of<BridgeAttach>(), zeros(20), kRaw},
      {"BridgeAttach 36", outcome_of<BridgeAttach>(), zeros(36), kRaw},
      {"BridgeAttach 37", outcome_of<BridgeAttach>(), zeros(37), std::nullopt},
      {"BridgeAttach 38", outcome_of<BridgeAttach>(), zeros(38),
       trailing("BridgeAttach 载荷有多余字节")},
      {"BridgeAttachAck 0", outcome_of<BridgeAttachAck>(), zeros(0), kU8},
      {"BridgeAttachAck 1", outcome_of<BridgeAttachAck>(), {3}, std::nullopt},
      {"BridgeAttachAck 2", outcome_of<BridgeAttachAck>(), zeros(2),
       trailing("BridgeAttachAck 载荷有多余字节")},
  });
}

// ConnectAck is a u32, a u8 and a key flag at offset 5. Only flag 1 reads a 32-byte key, so 6
// bytes with flag 0 or 2 decode, 38 bytes with flag 1 decode, and flag 1 with fewer than 38 bytes
// fails as raw.
TEST(GatewayPayloadsTest, ConnectAckLengthRules) {
  const auto dec = outcome_of<ConnectAck>();
  const auto extra = trailing("ConnectAck 载荷有多余字节");
  check_rows({
      {"0", dec, zeros(0), kRaw},
      {"3", dec, zeros(3), kRaw},
      {"4", dec, zeros(4), kU8},
      {"5", dec, zeros(5), kU8},
      {"6 without key", dec, zeros(6), std::nullopt},
      {"6 with flag 1", dec, with(zeros(6), 5, 1), kRaw},
      {"37 with flag 1", dec, with(zeros(37), 5, 1), kRaw},
      {"38 with key", dec, with(zeros(38), 5, 1), std::nullopt},
      {"38 with flag 0", dec, zeros(38), extra},
      {"39 with key", dec, with(zeros(39), 5, 1), extra},
      {"6 with flag 2", dec, with(zeros(6), 5, 2), std::nullopt},
      {"7 with flag 2", dec, with(zeros(7), 5, 2), extra},
  });
  // Flag 2 leaves the key absent rather than failing.
  auto absent = ConnectAck::decode(with(zeros(6), 5, 2));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->pubkey);
}

// LoginReq is two strings, so it takes 4 bytes plus both lengths. LoginAck is a u8, a u32 and a
// key flag at offset 5: 0 bytes fail as u8, 1 to 4 fail inside the u32 as raw, 5 fail on the flag
// as u8, and 6 decode.
TEST(GatewayPayloadsTest, LoginLengthRules) {
  const auto req = outcome_of<LoginReq>();
  const auto ack = outcome_of<LoginAck>();
  check_rows({
      {"req empty", req, zeros(0), kRaw},
      {"req user only", req, wstr("alice"), kRaw},
      {"req both", req, cat({wstr("alice"), wstr("密码")}), std::nullopt},
      {"req password not utf8", req, cat({wstr("alice"), wlen(1, {0xFF})}), kUtf8},
      {"req extra", req, cat({wstr(""), wstr(""), {0}}), trailing("LoginReq 载荷有多余字节")},
      {"ack 0", ack, zeros(0), kU8},
      {"ack 1", ack, zeros(1), kRaw},
      {"ack 3", ack, zeros(3), kRaw},
      {"ack 4", ack, zeros(4), kRaw},
      {"ack 5", ack, zeros(5), kU8},
      {"ack 6", ack, zeros(6), std::nullopt},
      {"ack 6 flag 1", ack, with(zeros(6), 5, 1), kRaw},
      {"ack 38 flag 1", ack, with(zeros(38), 5, 1), std::nullopt},
      {"ack 38 flag 0", ack, zeros(38), trailing("LoginAck 载荷有多余字节")},
      {"ack 39 flag 1", ack, with(zeros(39), 5, 1), trailing("LoginAck 载荷有多余字节")},
  });
}

// A fixed seed makes the 64 rows the same on every run. Each value is encoded, its size compared
// with one computed from the layout, then decoded and compared with the original.
TEST(GatewayPayloadsTest, RoundTrips) {
  Gen g(20240601);
  for (int row = 0; row < 64; ++row) {
    Register reg{g.u32(), g.key(), g.key(), g.u16(), std::nullopt, g.text()};
    if (g.coin()) reg.listen_port = g.u16();
    // Worked size: 71 fixed bytes (73 with a port), plus 2 for the name length, plus the name
    // bytes, so a port and a 5-byte name give 80.
    check_round_trip(reg, (reg.listen_port ? 73u : 71u) + 2u + reg.name.size(), row);

    RegisterAck rack{g.u8(), g.opt_text()};
    check_round_trip(rack, 2 + (rack.message ? 2 + rack.message->size() : 0), row);

    ListDevices list{g.key(), g.opt_text()};
    check_round_trip(list, 33 + (list.group ? 2 + list.group->size() : 0), row);

    DeviceList devices;
    std::size_t size = 2;
    // Up to four entries per row. Each costs 4 for the id, 2 plus bytes each for name and group, 1
    // online byte and 1 address flag, plus 2 and the address bytes when present.
    for (int i = g.u8() % 5; i > 0; --i) {
      DeviceListEntry e{g.u32(), g.text(), g.text(), g.coin(), g.opt_text()};
      size += 4 + 2 + e.name.size() + 2 + e.group.size() + 2 +
              (e.observed_addr ? 2 + e.observed_addr->size() : 0);
      devices.entries.push_back(std::move(e));
    }
    check_round_trip(devices, size, row);

    check_round_trip(ConnectReq{g.u32(), g.key(), g.key()}, 68, row);
    check_round_trip(ConnectRelay{g.u32(), g.key()}, 36, row);
    ConnectAck cack{g.u32(), g.u8(), g.opt_key()};
    check_round_trip(cack, cack.pubkey ? 38u : 6u, row);
    LoginReq lreq{g.text(), g.text()};
    check_round_trip(lreq, 4 + lreq.user.size() + lreq.password.size(), row);
    LoginAck lack{g.u8(), g.u32(), g.opt_key()};
    check_round_trip(lack, lack.token ? 38u : 6u, row);
    check_round_trip(BridgeAttach{g.u32(), g.u8(), g.key()}, 37, row);
    check_round_trip(BridgeAttachAck{g.u8()}, 1, row);
  }
}

// g++ 12 falsely reports the string operator+ here as reaching past its buffer.
OV_GCC12_STRING_CONCAT_FALSE_POSITIVE
TEST(GatewayPayloadsTest, OversizeStringsAndListsStayConsistent) {
  // 65534 ASCII bytes then a 3-byte character: the character does not fit in the
  // u16 length and is left out whole.
  LoginReq req{std::string(65534, 'u') + "设", "p"};
  // Writer::str keeps 65534 bytes: byte 65535 is a continuation byte of the final character, so
  // the cut moves back to where that character begins. The decoder then sees valid UTF-8, and the
  // password still follows intact.
  auto back = LoginReq::decode(req.encode());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->user, std::string(65534, 'u'));
  EXPECT_EQ(back->password, "p");

  DeviceList many;
  many.entries.resize(65536);
  // 65536 default entries cannot fit in the u16 count. Decoding with no trailing-byte error shows
  // the encoder caps the count and the entries it writes together at 65535.
  auto list = DeviceList::decode(many.encode());
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(list->entries.size(), 65535u);
}
OV_GCC12_FALSE_POSITIVE_END

}  // namespace
}  // namespace ov::protocol
