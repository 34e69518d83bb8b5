#include "crypto/hkdf.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/secret.h"

namespace ov::crypto {
namespace {

// Wipes the HMAC state on every exit: it holds the key-derived pads.
struct Hmac {
  crypto_auth_hmacsha256_state state;

  explicit Hmac(ByteView key) { crypto_auth_hmacsha256_init(&state, key.data(), key.size()); }
  ~Hmac() { sodium_memzero(&state, sizeof state); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void update(ByteView data) { crypto_auth_hmacsha256_update(&state, data.data(), data.size()); }
  void final(std::span<std::uint8_t, 32> out) { crypto_auth_hmacsha256_final(&state, out.data()); }
};

}  // namespace

bool hkdf_sha256_into(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxLen) return false;

  // An absent salt is HashLen zeros (RFC 5869 2.2); HMAC pads a short key with zeros,
  // so the empty key gives the same pseudo-random key, but say it as the RFC does.
  static constexpr Bytes32 kZeroSalt{};
  Secret32 prk;
  {
    Hmac extract(salt.empty() ? ByteView(kZeroSalt) : salt);
    extract.update(ikm);
    extract.final(prk.mutable_bytes());
  }

  Secret32 block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    Hmac expand(prk.bytes());
    if (counter > 1) expand.update(block.bytes());
    expand.update(info);
    expand.update(ByteView(&counter, 1));
    expand.final(block.mutable_bytes());
    const std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::copy_n(block.bytes().begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return true;
}

std::optional<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t len) {
  if (len > kHkdfMaxLen) return std::nullopt;
  Bytes out(len);
  hkdf_sha256_into(salt, ikm, info, out);
  return out;
}

}  // namespace ov::crypto
