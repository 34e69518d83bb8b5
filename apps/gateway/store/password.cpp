#include "gateway/store/password.h"

#include <argon2.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "platform/random.h"

namespace ov::gateway {
namespace {

/// The variant a PHC string names by its identifier; an unknown one is left to the
/// decoder, which then refuses the string.
argon2_type phc_variant(std::string_view phc) {
  if (phc.starts_with("$argon2i$")) return Argon2_i;
  if (phc.starts_with("$argon2d$")) return Argon2_d;
  return Argon2_id;
}

/// Outcomes of libargon2's verify that mean the text is no PHC string at all, as opposed
/// to a well-formed string whose parameters the hash function refuses.
bool is_decoding_failure(int rc) {
  return rc == ARGON2_DECODING_FAIL || rc == ARGON2_DECODING_LENGTH_FAIL ||
         rc == ARGON2_INCORRECT_TYPE;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  std::array<std::uint8_t, kArgon2SaltBytes> salt{};
  platform::random_bytes(salt);
  std::string encoded(argon2_encodedlen(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes,
                                        kArgon2SaltBytes, kArgon2OutputBytes, Argon2_id),
                      '\0');
  // A null pointer with length 0 is how libargon2 wants an empty password.
  const int rc = argon2id_hash_encoded(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes,
                                       password.empty() ? nullptr : password.data(),
                                       password.size(), salt.data(), salt.size(),
                                       kArgon2OutputBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) {
    return std::unexpected(
        Error(fmt::format("口令哈希失败: {}", argon2_error_message(rc)), Fault::System));
  }
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

Result<bool> verify_password(std::string_view phc, std::string_view password) {
  const std::string encoded(phc);  // libargon2 reads a NUL-terminated string
  const int rc = argon2_verify(encoded.c_str(), password.empty() ? nullptr : password.data(),
                               password.size(), phc_variant(phc));
  if (rc == ARGON2_OK) return true;
  if (is_decoding_failure(rc)) {
    return std::unexpected(
        Error(fmt::format("口令哈希损坏: {}", argon2_error_message(rc)), Fault::Peer));
  }
  return false;
}

std::string_view dummy_password_hash() {
  return "$argon2id$v=19$m=19456,t=2,p=1$WkdgDS7L9JGyX3hlBiPM6Q$"
         "u71U7q+eYhQ3+zDPam021LcM0gPlfVaa99lp7GT7zPQ";
}

}  // namespace ov::gateway
