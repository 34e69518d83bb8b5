/*
 * Draws random 32-byte values and 32-bit integers from the platform generator.
 */
#include "crypto/random.h"

#include "platform/random.h"

namespace ov::crypto {

Bytes32 random_32() {
  Bytes32 out;
  platform::random_bytes(out);
  return out;
}

std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> b;
  platform::random_bytes(b);
  // Byte 0 is the lowest: bytes 01 02 03 04 give 0x04030201.
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

}  // namespace ov::crypto
