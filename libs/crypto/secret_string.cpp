/*
 * Keeps secret text in an exactly sized heap buffer owned by a unique_ptr. Construction copies the
 * bytes in, and a move hands the pointer over and sets the source size to zero. Replacement and
 * destruction both go through wipe(), which zeroes the bytes before freeing them.
 */
#include "crypto/secret_string.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace ov::crypto {

SecretString::SecretString(std::string_view text) : size_(text.size()) {
  // An empty text allocates nothing, so data_ stays null and view() is {nullptr, 0}.
  if (size_ == 0) return;
  data_ = std::make_unique_for_overwrite<char[]>(size_);
  std::memcpy(data_.get(), text.data(), size_);
}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
  // Builds a temporary copy and move-assigns it, so the old buffer is wiped through the move path
  // before it is replaced.
  if (this != &other) *this = SecretString(other);
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept {
  if (data_) sodium_memzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool operator==(const SecretString& a, std::string_view b) noexcept {
  if (a.size_ != b.size()) return false;
  // Lengths are compared first, so only equal lengths reach sodium_memcmp. Size 0 skips the call,
  // since data_ is null then.
  return a.size_ == 0 || sodium_memcmp(a.data_.get(), b.data(), a.size_) == 0;
}

void wipe_text(std::string& text) noexcept {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

}  // namespace ov::crypto
