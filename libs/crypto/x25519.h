#pragma once
// X25519 key pairs and key agreement (RFC 7748).

#include <expected>

#include "base/bytes.h"
#include "crypto/crypto_error.h"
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

/// X25519(own_secret, peer_public). Error: CryptoError::low_order_key() when the result is
/// all zeros, which a low-order peer key (0, 1, a point of order 2, 4 or 8) gives whatever
/// the own secret: no genuine peer sends one, and every key derived from a zero secret
/// would be public.
[[nodiscard]] std::expected<Secret32, CryptoError> x25519_shared(View32 own_secret,
                                                                 View32 peer_public);

}  // namespace ov::crypto
