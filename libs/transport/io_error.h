#pragma once
// A failure of the byte stream under frame I/O: the two conditions the frame operations
// detect themselves (the stream ended early, a write accepted nothing) or the system's
// error code.

#include <string>
#include <system_error>

#include "base/error.h"

namespace ov::transport {

class IoError final : public ErrorBase {
 public:
  enum class Kind {
    UnexpectedEof,  ///< the stream ended before a whole frame had arrived
    WriteZero,      ///< a write accepted zero bytes
    Other,          ///< any other stream error, see code()
  };

  /// "early eof".
  static IoError unexpected_eof() { return IoError(Kind::UnexpectedEof, {}); }
  /// "write zero".
  static IoError write_zero() { return IoError(Kind::WriteZero, {}); }
  /// The stream's own error; displayed with the system's message.
  explicit IoError(std::error_code code) : IoError(Kind::Other, code) {}

  Kind kind() const { return kind_; }
  /// The system error code of Other; empty for the other kinds.
  std::error_code code() const { return code_; }
  /// True when the operation was cancelled (a timeout or an abort of its task).
  bool is_cancelled() const;

  std::string display() const override;
  std::string debug() const override { return render_debug(false); }
  std::string debug_pretty() const override { return render_debug(true); }

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_;
  }

 private:
  IoError(Kind kind, std::error_code code) : kind_(kind), code_(code) {}
  std::string render_debug(bool pretty) const;

  Kind kind_;
  std::error_code code_;
};

/// A write refused because its payload is above the frame limit (every reader would reject
/// it): the system's "message too long" (EMSGSIZE).
inline IoError oversized_frame_error() {
  return IoError(std::make_error_code(std::errc::message_size));
}

}  // namespace ov::transport
