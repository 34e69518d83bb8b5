/*
 * Derives the handshakes' 32-byte keys by salt-less HKDF-SHA256, from one input, from two joined
 * inputs, or from a shared secret and a hashed credential key.
 */
#include "crypto/kdf.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/hash.h"
#include "crypto/hkdf.h"

namespace ov::crypto {
namespace {

ByteView label_bytes(std::string_view label) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
}

Secret32 hkdf_32(ByteView ikm, std::string_view label) {
  Secret32 out;
  // Empty salt means 32 zero bytes; a 32-byte output is within kHkdfMaxLen, so the throw is not
  // reached.
  if (!hkdf_sha256_into({}, ikm, label_bytes(label), out.mutable_bytes())) {
    throw std::logic_error("32B 输出不会超长");
  }
  return out;
}

}  // namespace

Secret32 derive_key(View32 ikm, std::string_view label) { return hkdf_32(ikm, label); }

Secret32 derive_joint_key(View32 a, View32 b, std::string_view label) {
  std::array<std::uint8_t, 64> joint;
  std::copy(a.begin(), a.end(), joint.begin());
  std::copy(b.begin(), b.end(), joint.begin() + 32);
  Secret32 out = hkdf_32(joint, label);
  // The joined buffer holds both secrets, so it is wiped before returning.
  wipe(joint);
  return out;
}

Secret32 derive_proof_key(View32 shared, View32 credential_key, std::string_view label) {
  Bytes32 digest = sha256(ByteView(credential_key));
  Secret32 out = derive_joint_key(shared, digest, label);
  wipe(digest);
  return out;
}

}  // namespace ov::crypto
