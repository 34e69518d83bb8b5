#pragma once
// Argon2id password hashes as standard PHC strings (RFC 9106 parameters of the store:
// version 19, 19456 KiB, 2 passes, 1 lane, 16-byte salt, 32-byte output), so a hash that
// another implementation wrote verifies here and the other way round.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::gateway {

inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kArgon2SaltBytes = 16;
inline constexpr std::size_t kArgon2OutputBytes = 32;

/// The PHC string of `password` under a fresh random salt:
/// "$argon2id$v=19$m=19456,t=2,p=1$" then the salt, "$" and the output (unpadded base64).
/// Errors: "口令哈希失败: {}" with the hash function's text.
[[nodiscard]] Result<std::string> hash_password(std::string_view password);

/// Checks `password` against the PHC string `phc`, with the algorithm, version, parameters
/// and salt the string names; the outputs are compared in constant time. Result: true on a
/// match; false on a mismatch and on parameters that the hash function refuses. Errors:
/// "口令哈希损坏: {}" with the parser's text when `phc` is not a PHC string.
[[nodiscard]] Result<bool> verify_password(std::string_view phc, std::string_view password);

/// A fixed PHC string with the store's parameters. Sign-in verifies against it when the
/// name has no usable hash and ignores the outcome: the work costs what verifying a real
/// user's hash costs, so the time taken tells nothing about the name.
std::string_view dummy_password_hash();

}  // namespace ov::gateway
