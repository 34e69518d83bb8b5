#pragma once
// Framing and payload decoding errors, with their fixed display texts.

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace ov::protocol {

class FrameError final : public ErrorBase {
 public:
  enum class Kind {
    BadMagic,
    UnsupportedVer,
    UnknownType,
    PayloadTooLarge,
    LengthMismatch,
    Truncated,
    BadPayload,
  };

  static FrameError bad_magic(std::uint16_t magic) { return {Kind::BadMagic, magic, 0, nullptr}; }
  static FrameError unsupported_ver(std::uint8_t version) {
    return {Kind::UnsupportedVer, version, 0, nullptr};
  }
  static FrameError unknown_type(std::uint8_t code) {
    return {Kind::UnknownType, code, 0, nullptr};
  }
  static FrameError payload_too_large(std::size_t length, std::size_t max) {
    return {Kind::PayloadTooLarge, length, max, nullptr};
  }
  static FrameError length_mismatch(std::size_t declared, std::size_t actual) {
    return {Kind::LengthMismatch, declared, actual, nullptr};
  }
  /// `what` must be a string literal: "header", "raw" or "u8".
  static FrameError truncated(const char* what) { return {Kind::Truncated, 0, 0, what}; }
  /// `what` must be a string literal: "utf8" or "<Type> 载荷有多余字节".
  static FrameError bad_payload(const char* what) { return {Kind::BadPayload, 0, 0, what}; }

  Kind kind() const { return kind_; }
  /// The first number carried (magic, version, code, declared length); 0 when none.
  std::uint64_t first() const { return a_; }
  /// The second number carried (maximum, actual length); 0 when none.
  std::uint64_t second() const { return b_; }
  /// The fixed text of Truncated and BadPayload; empty for the others.
  std::string_view text() const { return text_ ? text_ : ""; }

  std::string display() const override;
  std::string debug() const override { return render_debug(false); }
  std::string debug_pretty() const override { return render_debug(true); }

  friend bool operator==(const FrameError& a, const FrameError& b) {
    return a.kind_ == b.kind_ && a.a_ == b.a_ && a.b_ == b.b_ && a.text() == b.text();
  }

 private:
  FrameError(Kind kind, std::uint64_t a, std::uint64_t b, const char* text)
      : kind_(kind), a_(a), b_(b), text_(text) {}
  std::string render_debug(bool pretty) const;

  Kind kind_;
  std::uint64_t a_;
  std::uint64_t b_;
  const char* text_;
};

}  // namespace ov::protocol
