#pragma once
// SHA-256 and hex text.

#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ov::crypto {

/// SHA-256 (FIPS 180-4) of any bytes.
Bytes32 sha256(ByteView data);
inline Bytes32 sha256(std::string_view text) {
  return sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

/// Two lower-case hex digits per byte, no separators; empty input gives "".
std::string to_hex(ByteView data);
/// Upper-case hex, as the short fingerprint is written.
std::string to_hex_upper(ByteView data);

/// Why a hex text did not decode.
enum class HexError { OddLength, BadDigit };

/// Decodes hex digits in either case, two per byte, the first the high half.
[[nodiscard]] std::expected<Bytes, HexError> from_hex(std::string_view text);

}  // namespace ov::crypto
