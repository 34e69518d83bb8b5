/*
 * Hashes bytes with SHA-256 and converts bytes to and from hex text.
 */
#include "crypto/hash.h"

#include <sodium.h>

namespace ov::crypto {
namespace {

// Each byte yields two digits, high nibble first, from the given 16-character table: 0xAB gives
// "ab" or "AB".
std::string hex_with(ByteView data, const char* digits) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks any non-hex character; from_hex checks it for both halves of a pair.
  return -1;
}

}  // namespace

Bytes32 sha256(ByteView data) {
  Bytes32 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

std::string to_hex(ByteView data) { return hex_with(data, "0123456789abcdef"); }
std::string to_hex_upper(ByteView data) { return hex_with(data, "0123456789ABCDEF"); }

std::expected<Bytes, HexError> from_hex(std::string_view text) {
  // Odd length is rejected before any digit is read; empty text decodes to no bytes.
  if (text.size() % 2 != 0) return std::unexpected(HexError::OddLength);
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit_value(text[2 * i]);
    const int lo = digit_value(text[2 * i + 1]);
    // The first bad pair stops decoding: "0g" fails while "0f" gives 0x0F.
    if (hi < 0 || lo < 0) return std::unexpected(HexError::BadDigit);
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace ov::crypto
