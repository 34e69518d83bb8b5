#pragma once
// Failures of the sealed session-message layer, with their fixed display texts.

#include <cstdint>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "crypto/crypto_error.h"
#include "protocol/frame_error.h"

namespace ov::session {

class SessionError final : public ErrorBase {
 public:
  enum class Kind { UnknownKind, BadBody, Proto, Crypto };

  /// A message code outside the catalogue.
  static SessionError unknown_kind(std::uint8_t code) { return SessionError(Value(code)); }
  /// A body that breaks a rule of its message; `what` must be a string literal.
  static SessionError bad_body(const char* what) { return SessionError(Value(what)); }
  /// A primitive read failed (Proto); converts implicitly so inner errors pass outward.
  SessionError(protocol::FrameError error)
      : value_(error) {}  // NOLINT(google-explicit-constructor)
  /// Opening the sealed box failed (Crypto); converts implicitly like the above.
  SessionError(crypto::CryptoError error) : value_(error) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  /// The code of UnknownKind; 0 for the others.
  std::uint8_t code() const;
  /// The fixed text of BadBody; empty for the others.
  std::string_view text() const;
  /// The wrapped error of Proto, else nullptr.
  const protocol::FrameError* frame_error() const {
    return std::get_if<protocol::FrameError>(&value_);
  }
  /// The wrapped error of Crypto, else nullptr.
  const crypto::CryptoError* crypto_error() const {
    return std::get_if<crypto::CryptoError>(&value_);
  }

  std::string display() const override;
  std::string debug() const override { return render_debug(false); }
  std::string debug_pretty() const override { return render_debug(true); }
  /// The wrapped FrameError or CryptoError; nullptr for UnknownKind and BadBody.
  const ErrorBase* cause() const override;

  friend bool operator==(const SessionError& a, const SessionError& b);

 private:
  // Alternatives in the order of Kind.
  using Value = std::variant<std::uint8_t, const char*, protocol::FrameError, crypto::CryptoError>;
  explicit SessionError(Value value) : value_(value) {}
  std::string render_debug(bool pretty) const;

  Value value_;
};

}  // namespace ov::session
