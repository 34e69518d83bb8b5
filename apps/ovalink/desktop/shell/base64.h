#pragma once
// Standard base64 (RFC 4648, with padding): how channel bytes travel to the pages.

#include <cstdint>
#include <span>
#include <string>

namespace ov::desktop {

/// `bytes` as base64 text.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace ov::desktop
