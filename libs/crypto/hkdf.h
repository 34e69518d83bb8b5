#pragma once
// HKDF-SHA256 (RFC 5869) built on HMAC-SHA256. The system only ever derives 32 bytes
// without salt (kdf.h); the general form is here so the RFC test vectors can check it.

#include <cstddef>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace ov::crypto {

/// Largest output HKDF-SHA256 can give: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfMaxLen = 255 * 32;

/// Extract with `salt` (empty = 32 zero bytes) over `ikm`, then expand with `info` to
/// fill `out`. Intermediate keys are wiped. Returns false, writing nothing, when
/// `out` is longer than kHkdfMaxLen.
bool hkdf_sha256_into(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

/// The same, returning `len` fresh bytes; nullopt when `len` exceeds kHkdfMaxLen.
std::optional<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t len);

}  // namespace ov::crypto
