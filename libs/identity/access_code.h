#pragma once
// Access codes: the short secrets people read off one screen and type on another.

#include <cstddef>
#include <string>
#include <string_view>

namespace ov::identity {

/// The 54 characters of an access code, in this order. Characters that are easy to
/// confuse (0/O/o, 1/I/i/L/l) are left out.
inline constexpr std::string_view kAccessCodeAlphabet =
    "23456789ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz";
inline constexpr std::size_t kAccessCodeLength = 12;

/// A new 12-character code; each character from its own 4-byte draw of the system
/// generator (little-endian u32 mod 54). Stops the process if the generator fails.
std::string generate_access_code();

/// True when `text` is exactly 12 bytes, each one of the alphabet (case matters).
bool is_valid_access_code(std::string_view text);

}  // namespace ov::identity
