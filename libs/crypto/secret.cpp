/*
 * Implements the 32-byte secret helpers on libsodium. Comparison and the zero check run in time
 * independent of the bytes. Each Secret32 zeroes its array when destroyed, and a move copies the
 * array across and then zeroes the source.
 */
#include "crypto/secret.h"

#include <sodium.h>

#include <cstring>

namespace ov::crypto {

bool ct_equal(View32 a, View32 b) { return sodium_memcmp(a.data(), b.data(), 32) == 0; }

bool is_zero(View32 bytes) { return sodium_is_zero(bytes.data(), bytes.size()) == 1; }

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

Secret32::Secret32() noexcept : bytes_{} {}

Secret32::Secret32(View32 bytes) noexcept { std::memcpy(bytes_.data(), bytes.data(), 32); }

Secret32::Secret32(const Secret32& other) noexcept : bytes_(other.bytes_) {}

Secret32::Secret32(Secret32&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }

Secret32& Secret32::operator=(const Secret32& other) noexcept {
  bytes_ = other.bytes_;
  return *this;
}

Secret32& Secret32::operator=(Secret32&& other) noexcept {
  // The self-check matters: without it, a self-move would copy the array onto itself and then wipe
  // the only copy.
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe(other.bytes_);
  }
  return *this;
}

Secret32::~Secret32() { wipe(bytes_); }

}  // namespace ov::crypto
