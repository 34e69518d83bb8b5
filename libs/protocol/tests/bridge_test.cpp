/*
 * Checks that an encoded Bridge is its session id as four little-endian bytes followed by the
 * data, and that bridge_session_id reads those four bytes back, giving nullopt for the empty and
 * 3-byte payloads.
 */
#include "protocol/bridge.h"

#include <gtest/gtest.h>

#include <optional>

namespace ov::protocol {
namespace {

TEST(BridgeTest, SessionIdIsTheFirstFourBytesLittleEndian) {
  const Bytes encoded = Bridge{0x80000001, Bytes{9, 9, 9}}.encode();
  EXPECT_EQ(encoded, (Bytes{0x01, 0x00, 0x00, 0x80, 9, 9, 9}));
  const struct Row {
    Bytes payload;
    std::optional<std::uint32_t> id;
  } rows[] = {
      {encoded, 0x80000001},
      {Bytes{0x29, 0x23, 0, 0}, 9001},
      {Bytes{}, std::nullopt},
      {Bytes{1, 2, 3}, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(bridge_session_id(row.payload), row.id) << row.payload.size() << " bytes";
  }
}

}  // namespace
}  // namespace ov::protocol
