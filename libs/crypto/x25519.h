#pragma once
// X25519 key pairs and key agreement (RFC 7748).

#include "base/bytes.h"
#include "crypto/secret.h"

namespace ov::crypto {

/// An X25519 key pair. The secret is kept as drawn; clamping happens inside each use.
struct KeyPair {
  Secret32 secret;
  /// X25519(secret, 9).
  Bytes32 public_key;
};

/// 32 fresh bytes from the system generator as the secret, and its public key.
KeyPair generate_keypair();

/// X25519(own_secret, peer_public). A low-order peer key is not refused: the shared
/// secret is then all zeros, as the function defines it.
Secret32 x25519_shared(View32 own_secret, View32 peer_public);

}  // namespace ov::crypto
