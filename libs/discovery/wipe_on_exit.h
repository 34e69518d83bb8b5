#pragma once
// Internal to the discovery library: credential keys travel in requests, so every
// buffer that held one is overwritten on every way out of a scope.

#include <cstdint>
#include <span>

#include "crypto/secret.h"

namespace ov::discovery::detail {

struct WipeOnExit {
  std::span<std::uint8_t> bytes;
  ~WipeOnExit() { crypto::wipe(bytes); }
};

}  // namespace ov::discovery::detail
