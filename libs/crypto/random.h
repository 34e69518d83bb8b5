#pragma once
// Random values for keys, nonces, codes and device numbers, all from the system generator.

#include <cstdint>

#include "base/bytes.h"

namespace ov::crypto {

/// 32 bytes from the system generator.
Bytes32 random_32();
/// A little-endian u32 from 4 fresh bytes of the system generator.
std::uint32_t random_u32();

}  // namespace ov::crypto
