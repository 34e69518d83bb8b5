#pragma once
// Key material that is overwritten with zeros when it is dropped or moved from.

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace ov::crypto {

/// A fixed 32-byte view, the form every key, digest and nonce argument takes.
using View32 = std::span<const std::uint8_t, 32>;

/// Compares two 32-byte values in time independent of their contents.
bool ct_equal(View32 a, View32 b);

/// Whether all 32 bytes are zero, in time independent of their contents.
bool is_zero(View32 bytes);

/// A 32-byte secret (X25519 secret, shared secret, derived or session key). Every copy
/// is wiped when destroyed, and a moved-from value is left all zero. Comparison runs in
/// constant time.
class Secret32 {
 public:
  /// All zero.
  Secret32() noexcept;
  /// A copy of `bytes`; the caller still owns (and should wipe) its own copy.
  explicit Secret32(View32 bytes) noexcept;
  Secret32(const Secret32& other) noexcept;
  Secret32(Secret32&& other) noexcept;
  Secret32& operator=(const Secret32& other) noexcept;
  Secret32& operator=(Secret32&& other) noexcept;
  ~Secret32();

  /// Read-only view of the 32 bytes.
  View32 bytes() const noexcept { return bytes_; }
  /// Writable view, for filling the secret in place.
  std::span<std::uint8_t, 32> mutable_bytes() noexcept { return bytes_; }

  /// Constant-time equality.
  friend bool operator==(const Secret32& a, const Secret32& b) {
    return ct_equal(a.bytes_, b.bytes_);
  }

 private:
  Bytes32 bytes_;
};

/// Overwrites `bytes` with zeros in a way the compiler does not drop.
void wipe(std::span<std::uint8_t> bytes) noexcept;

}  // namespace ov::crypto
