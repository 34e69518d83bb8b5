/*
 * Makes, tests and enforces access codes against kAccessCodeAlphabet and kAccessCodeLength.
 * check_access_code turns the boolean test into a Fault::Peer error carrying
 * kInvalidAccessCodeText.
 */
#include "identity/access_code.h"

#include "crypto/random.h"

namespace ov::identity {

std::string generate_access_code() {
  std::string code;
  code.reserve(kAccessCodeLength);
  for (std::size_t i = 0; i < kAccessCodeLength; ++i) {
    // Each character takes a fresh 32-bit draw reduced modulo the alphabet size.
    code += kAccessCodeAlphabet[crypto::random_u32() % kAccessCodeAlphabet.size()];
  }
  return code;
}

bool is_valid_access_code(std::string_view text) {
  if (text.size() != kAccessCodeLength) return false;
  for (char c : text) {
    // Checks byte by byte, so any non-ASCII UTF-8 sequence fails on its first byte.
    if (kAccessCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Result<void> check_access_code(std::string_view code) {
  if (is_valid_access_code(code)) return {};
  return std::unexpected(Error(std::string(kInvalidAccessCodeText), Fault::Peer));
}

}  // namespace ov::identity
