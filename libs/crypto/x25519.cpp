#include "crypto/x25519.h"

#include <sodium.h>

#include "crypto/init.h"
#include "platform/random.h"

namespace ov::crypto {

KeyPair generate_keypair() {
  (void)crypto_init();
  KeyPair pair;
  platform::random_bytes(pair.secret.mutable_bytes());
  crypto_scalarmult_base(pair.public_key.data(), pair.secret.bytes().data());
  return pair;
}

std::expected<Secret32, CryptoError> x25519_shared(View32 own_secret, View32 peer_public) {
  (void)crypto_init();
  Secret32 shared;
  // libsodium answers -1 for a low-order key (it tests the result for zero itself); the
  // second test keeps the refusal ours whatever the library version does.
  const int status =
      crypto_scalarmult(shared.mutable_bytes().data(), own_secret.data(), peer_public.data());
  if (status != 0 || is_zero(shared.bytes())) return std::unexpected(CryptoError::low_order_key());
  return shared;
}

}  // namespace ov::crypto
