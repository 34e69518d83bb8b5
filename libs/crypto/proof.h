#pragma once
// The v2 credential proof: the controller shows it holds a credential whose digest the
// host keeps, without either side sending the credential.

#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "crypto/secret.h"

namespace ov::crypto {

/// SHA-256 of the 96 bytes a, b, c: the proof over (session key, host nonce, client nonce).
Bytes32 proof_digest(View32 a, View32 b, View32 c);

/// Walks `candidates` (credential digests) in order; for each c it derives
/// k = derive_joint_key(shared, c, label) and returns c as soon as
/// proof_digest(k, host_nonce, client_nonce) equals `proof` (constant-time compare).
/// Later candidates are not examined. nullopt when none matches or the list is empty.
std::optional<Bytes32> find_proof_key(std::span<const Bytes32> candidates, View32 shared,
                                      std::string_view label, View32 host_nonce,
                                      View32 client_nonce, View32 proof);

}  // namespace ov::crypto
