#pragma once
// The outer layout of a Bridge frame: the link's session number, then one sealed
// session message (nonce, ciphertext, tag) with no length prefix.

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace ov::protocol {

struct Bridge {
  std::uint32_t session_id = 0;
  Bytes sealed;

  /// session_id then the sealed bytes as they are.
  Bytes encode() const;
};

/// The session number a Bridge payload names (its first 4 bytes, little-endian), read
/// without opening anything; nullopt for a payload shorter than that.
std::optional<std::uint32_t> bridge_session_id(ByteView payload);

}  // namespace ov::protocol
