#pragma once
// Bytes from the operating system's random generator. There is no weak fallback:
// when the generator fails the process stops, so nothing is ever sent or stored
// with predictable randomness.

#include <cstdint>
#include <span>

namespace ov::platform {

/// Fills `out` from getrandom(2); retries on EINTR and short reads, aborts on failure.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace ov::platform
