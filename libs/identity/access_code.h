#pragma once
// Access codes: the short secrets people read off one screen and type on another.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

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

/// What every road that sets a long-lived code says of a code that breaks the rules (the
/// access-code pipe answers it after "ERR ").
inline constexpr std::string_view kInvalidAccessCodeText =
    "访问码非法（需 12 位，字符集不含 0/O/1/I/l）";

/// The rule every road that sets a long-lived code applies. Error (Fault::Peer):
/// kInvalidAccessCodeText when is_valid_access_code refuses `code`.
[[nodiscard]] Result<void> check_access_code(std::string_view code);

}  // namespace ov::identity
