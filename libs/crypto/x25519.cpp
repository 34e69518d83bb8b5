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

Secret32 x25519_shared(View32 own_secret, View32 peer_public) {
  (void)crypto_init();
  Secret32 shared;
  // libsodium answers -1 for a low-order key and may return before writing the result;
  // the agreed value for such a key is all zeros, so make it that explicitly.
  if (crypto_scalarmult(shared.mutable_bytes().data(), own_secret.data(), peer_public.data()) != 0) {
    wipe(shared.mutable_bytes());
  }
  return shared;
}

}  // namespace ov::crypto
