/*
 * Encodes bytes as standard base64 with padding. Each full three-byte group becomes four alphabet
 * characters. The output is sized and prefilled with '=' up front, so a tail of one or two bytes
 * writes two or three characters and the rest remain as padding.
 */
#include "desktop/shell/base64.h"

namespace ov::desktop {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each started group of three bytes takes four characters: 5 bytes give 8 characters, and an
  // empty span gives an empty string.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    // For one byte "M" (0x4D), v is 0x4D0000, giving indexes 19 and 16, that is "TQ", and the
    // prefilled "==" completes "TQ==".
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) out[o++] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace ov::desktop
