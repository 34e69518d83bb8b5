#pragma once
// The cryptographic library is set up once per process before its first use; every
// entry point of this module that needs it goes through crypto_init().

namespace ov::crypto {

/// Proof that the cryptographic library is initialised. It exists once per process.
class CryptoInit {
 public:
  CryptoInit(const CryptoInit&) = delete;
  CryptoInit& operator=(const CryptoInit&) = delete;

 private:
  CryptoInit();
  friend const CryptoInit& crypto_init();
};

/// Initialises the library on the first call (safe from any thread at once) and returns
/// the process-wide token; later calls cost one check. Stops the process when the
/// library cannot start, since nothing can be sealed without it.
const CryptoInit& crypto_init();

}  // namespace ov::crypto
