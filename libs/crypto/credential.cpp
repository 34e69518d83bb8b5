/*
 * Names the credential kinds and turns a typed credential text into a 32-byte key.
 */
#include "crypto/credential.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"

namespace ov::crypto {

std::string_view credential_kind_name(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::Access: return "Access";
    case CredentialKind::Session: return "Session";
    case CredentialKind::Legacy: return "Legacy";
  }
  // Reached only for a value outside the three kinds.
  return "?";
}

Bytes32 key_from_text(std::string_view text) {
  if (text.size() == 64) {
    // A 64-character text with any non-hex digit falls through to hashing the whole text.
    if (auto bytes = from_hex(text)) {
      Bytes32 key;
      std::memcpy(key.data(), bytes->data(), 32);
      return key;
    }
  }
  return sha256(text);
}

}  // namespace ov::crypto
