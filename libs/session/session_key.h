#pragma once
// The cryptographic state of one authenticated link.

#include <cstdint>

#include "crypto/secret.h"

namespace ov::session {

/// The link's 32-byte session key (wiped when dropped) and its session number. Both
/// ends of a link hold equal values.
struct SessionKey {
  crypto::Secret32 key;
  std::uint32_t session_id = 0;

  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

}  // namespace ov::session
