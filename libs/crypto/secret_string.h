#pragma once
// Text that is a secret (a session token written as hex): held in a buffer of its own that
// is overwritten with zeros when the value is dropped or replaced, and never copied behind
// the owner's back (no small-string buffer, no growth).

#include <cstddef>
#include <memory>
#include <string_view>

namespace ov::crypto {

class SecretString {
 public:
  /// Empty.
  SecretString() noexcept = default;
  /// A copy of `text`; the caller still owns (and should wipe) its own copy.
  SecretString(std::string_view text);  // NOLINT(google-explicit-constructor): a text value
  SecretString(const char* text) : SecretString(std::string_view(text)) {}  // NOLINT
  SecretString(const SecretString& other) : SecretString(other.view()) {}
  /// Takes the buffer over; `other` is left empty.
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  std::string_view view() const noexcept { return {data_.get(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  /// Equal texts; texts of one length are compared in time independent of their contents.
  friend bool operator==(const SecretString& a, std::string_view b) noexcept;
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a == b.view();
  }
  friend bool operator==(const SecretString& a, const char* b) noexcept {
    return a == std::string_view(b);
  }

 private:
  void wipe() noexcept;

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

/// Overwrites the bytes of `text` with zeros (a buffer that held a secret, before it is
/// released). The size stays.
void wipe_text(std::string& text) noexcept;

}  // namespace ov::crypto
