#pragma once
// The outer layout of a Bridge frame: the link's session number, then one sealed
// session message (nonce, ciphertext, tag) with no length prefix.

#include <cstdint>

#include "base/bytes.h"

namespace ov::protocol {

struct Bridge {
  std::uint32_t session_id = 0;
  Bytes sealed;

  /// session_id then the sealed bytes as they are.
  Bytes encode() const;
};

}  // namespace ov::protocol
