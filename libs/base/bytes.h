#pragma once
// Byte containers used across the wire and crypto layers.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ov {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
/// A fixed 32-byte field: keys, digests, tokens, nonces, proofs.
using Bytes32 = std::array<std::uint8_t, 32>;

}  // namespace ov
