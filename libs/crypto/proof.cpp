#include "crypto/proof.h"

#include <sodium.h>

#include "crypto/kdf.h"

namespace ov::crypto {

Bytes32 proof_digest(View32 a, View32 b, View32 c) {
  // Streamed rather than joined: the first part is a session key and would otherwise
  // sit in a buffer that needs wiping.
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, a.data(), a.size());
  crypto_hash_sha256_update(&state, b.data(), b.size());
  crypto_hash_sha256_update(&state, c.data(), c.size());
  Bytes32 out;
  crypto_hash_sha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

std::optional<Bytes32> find_proof_key(std::span<const Bytes32> candidates, View32 shared,
                                      std::string_view label, View32 host_nonce,
                                      View32 client_nonce, View32 proof) {
  for (const Bytes32& candidate : candidates) {
    const Secret32 key = derive_joint_key(shared, candidate, label);
    const Bytes32 digest = proof_digest(key.bytes(), host_nonce, client_nonce);
    if (ct_equal(digest, proof)) return candidate;
  }
  return std::nullopt;
}

}  // namespace ov::crypto
