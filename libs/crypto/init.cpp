#include "crypto/init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace ov::crypto {

CryptoInit::CryptoInit() {
  // sodium_init picks the fastest cipher code for this processor; it fails only when
  // the system cannot supply randomness, which nothing here could work around.
  if (sodium_init() < 0) {
    std::fputs("sodium_init failed\n", stderr);
    std::abort();
  }
}

const CryptoInit& crypto_init() {
  static const CryptoInit token;
  return token;
}

}  // namespace ov::crypto
