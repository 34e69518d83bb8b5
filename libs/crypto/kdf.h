#pragma once
// The three 32-byte key derivations of the handshakes: HKDF-SHA256 without salt, one
// extract and one expand, the path's label (labels.h) as info.

#include <string_view>

#include "crypto/secret.h"

namespace ov::crypto {

/// HKDF-SHA256 over `ikm` with info = `label`: the legacy and v1 session key.
Secret32 derive_key(View32 ikm, std::string_view label);

/// HKDF-SHA256 over the 64 bytes `a` then `b` with info = `label`: the v2 session key
/// (a = shared secret, b = credential digest).
Secret32 derive_joint_key(View32 a, View32 b, std::string_view label);

/// derive_joint_key(shared, sha256(credential_key), label): the controller's side of the
/// v2 proof, which equals the host's derive_joint_key over its stored digest.
Secret32 derive_proof_key(View32 shared, View32 credential_key, std::string_view label);

}  // namespace ov::crypto
