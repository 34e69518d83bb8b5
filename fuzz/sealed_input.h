#pragma once
// What the harnesses that feed sealed session messages share: one session key for the
// whole run, the Bridge payload a peer makes of a plaintext under it, and the check that
// stops the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "crypto/seal.h"
#include "crypto/secret.h"
#include "session/session_key.h"

namespace ov::fuzzing {

inline constexpr std::uint32_t kFuzzSessionId = 0x80000001;

inline const session::SessionKey& fuzz_key() {
  static const session::SessionKey key = [] {
    Bytes32 bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return session::SessionKey{crypto::Secret32(bytes), kFuzzSessionId};
  }();
  return key;
}

/// The session id, then `plaintext` sealed under fuzz_key(), as a peer sends a message.
inline Bytes sealed_payload(ByteView plaintext) {
  Bytes payload = {kFuzzSessionId & 0xFF, (kFuzzSessionId >> 8) & 0xFF,
                   (kFuzzSessionId >> 16) & 0xFF, kFuzzSessionId >> 24};
  const Bytes box = crypto::seal(fuzz_key().key.bytes(), plaintext);
  payload.insert(payload.end(), box.begin(), box.end());
  return payload;
}

/// Ends the run with a finding when `ok` is false.
inline void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace ov::fuzzing
